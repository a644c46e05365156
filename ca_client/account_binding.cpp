// The external account binding file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ca_client/ca_client.h"
#include "ca_client/detail/jws.h"

namespace tolvex {

namespace {

// Reads an external account binding from a small text file that holds a key identifier on one line
// and a base64url HMAC key on the next. The file is opened first and then examined through its
// descriptor, so the type, the permissions and the content all belong to the same file even if the
// path changes meanwhile. The content is read up to this limit, split into trimmed lines, and
// decoded last.
constexpr std::size_t kMaxBindingFileBytes = 4096;

std::string_view TrimLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

bool IsPrintableWithoutSpace(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return !s.empty();
}

}  // namespace

Result<ExternalAccountBinding> ReadExternalAccountBinding(const std::string& path) {
  // The messages name the file and what is wrong, never its content.
  const std::string what = "external account binding file '" + path + "'";
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file test
  // below then turns it down. O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Error("cannot read the " + what + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error("cannot read the " + what + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Error("the " + what + " is not a regular file");
  if (st.st_mode & (S_IRWXG | S_IRWXO))
    return Error("the " + what + " is open to group or others: allow its owner alone (chmod 600)");
  std::string content;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("cannot read the " + what + ": " + std::strerror(errno));
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // Tested after each append, so memory stays bounded by the limit plus one buffer: 4096 bytes
    // pass, 4097 fail.
    if (content.size() > kMaxBindingFileBytes) return Error("the " + what + " is larger than 4 KiB");
  }
  // Two lines, each with or without its line end; blank lines after them are allowed.
  std::vector<std::string_view> lines;
  std::string_view rest = content;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // Without a final newline nl is npos and substr takes all that is left. The views point into
    // content, which must stay unchanged while they are used.
    lines.push_back(TrimLine(rest.substr(0, nl)));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  const std::string form = "; expected two lines, the key identifier and the base64url HMAC key";
  if (lines.size() != 2) return Error("the " + what + " does not hold two lines" + form);
  if (!IsPrintableWithoutSpace(lines[0]))
    return Error("the key identifier in the " + what + " is empty or has spaces" + form);
  std::string_view key = lines[1];
  while (!key.empty() && key.back() == '=') key.remove_suffix(1);  // padding, as some authorities print it
  auto mac = Base64UrlDecode(key);
  if (key.empty() || !mac || mac->empty())
    return Error("the HMAC key in the " + what + " is not base64url" + form);
  return ExternalAccountBinding{.keyId = std::string(lines[0]), .macKey = std::move(*mac)};
}

}  // namespace tolvex
