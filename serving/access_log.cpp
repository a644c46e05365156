/*
 * Turns each access record into a JSON line and hands it to one background thread that writes the
 * lines out. LogAccess formats on the calling thread and appends to that thread's own LoopBuffer,
 * so callers do not contend with each other. About every 50 ms the writer thread swaps the buffers
 * out and writes them. Until StartAccessLog has set active, LogAccess does nothing and the
 * counters read zero. Lines that find their buffer full, or that the file does not take, are
 * counted as dropped.
 */
#include "serving/access_log.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "serving/detail/access_log.h"
#include "serving/detail/net.h"

namespace tolvex {
namespace {

using namespace std::chrono;

// The duration is cut to whole microseconds first, so 1234567 µs comes out as 1234.567.
void AppendMilliseconds(std::string& out, steady_clock::duration d) {
  char text[32];
  int n = std::snprintf(text, sizeof text, "%.3f", duration_cast<microseconds>(d).count() / 1000.0);
  out.append(text, static_cast<std::size_t>(n));
}

// Starts with a comma, so another field must already stand before it in the object.
void AppendField(std::string& out, std::string_view key, std::string_view text) {
  out.append(",\"").append(key).append("\":");
  AppendJsonString(out, text);
}

void AppendNumber(std::string& out, std::string_view key, std::uint64_t n) {
  char text[24];
  int len = std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(n));
  out.append(",\"").append(key).append("\":").append(text, static_cast<std::size_t>(len));
}

// A version not listed, 0 for no handshake included, gives an empty string: the key stays in the
// line with an empty value.
std::string_view VersionName(std::uint16_t wire) {
  switch (wire) {
    case 0x0301: return "TLSv1";
    case 0x0302: return "TLSv1.1";
    case 0x0303: return "TLSv1.2";
    case 0x0304: return "TLSv1.3";
    default: return "";
  }
}

// ---- The writer ----

// How long lines wait in a loop's buffer at most, and how much one buffer holds: lines
// beyond it are dropped until the writer has taken the buffer.
constexpr auto kFlushEvery = milliseconds(50);
constexpr std::size_t kLoopBufferLimit = 512 * 1024;
constexpr auto kRetryOpen = seconds(10);

// One thread's waiting lines. The mutex guards both members, and count is the number of whole
// lines in lines, which Write relies on for its accounting.
struct LoopBuffer {
  std::mutex mutex;
  std::string lines;
  std::uint64_t count = 0;
};

class Writer {
 public:
  explicit Writer(std::string path) : path_(std::move(path)) {}

  void Append(std::string_view line) {
    // One pointer per thread, not per Writer: this holds because the process starts only one
    // writer.
    thread_local LoopBuffer* mine = nullptr;
    if (mine == nullptr) mine = Register();
    std::lock_guard lock(mine->mutex);
    // A line goes in whole or not at all, so the buffer never ends in the middle of one.
    if (mine->lines.size() + line.size() > kLoopBufferLimit) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    mine->lines.append(line);
    ++mine->count;
  }

  // The writer thread: every kFlushEvery, or at once at SIGUSR1 (blocked everywhere,
  // so it waits here), the loops' buffers are taken and written.
  [[noreturn]] void Run() {
    sigset_t reopen;
    sigemptyset(&reopen);
    sigaddset(&reopen, SIGUSR1);
    Open();
    std::string out;
    // The swap below gives this string to a loop, so it gets the same capacity as the buffers
    // Register makes, and Append does not have to allocate.
    out.reserve(kLoopBufferLimit);
    for (;;) {
      // The wait is all in the nanoseconds field, which must stay below one second: 50 ms is
      // 50000000.
      const timespec wait{0, duration_cast<nanoseconds>(kFlushEvery).count()};
      if (sigtimedwait(&reopen, nullptr, &wait) == SIGUSR1) Reopen("reopened at SIGUSR1");
      else if (fd_ < 0 && steady_clock::now() >= retryAt_) Open();
      else if (FileRemoved()) Reopen("the file was removed: writing to a new one");
      // Copying the pointers keeps the registry lock short. They stay valid after it, since a
      // LoopBuffer has its own allocation and is never removed from loops_.
      std::vector<LoopBuffer*> loops;
      {
        std::lock_guard lock(registryMutex_);
        for (const auto& loop : loops_) loops.push_back(loop.get());
      }
      for (LoopBuffer* loop : loops) {
        std::uint64_t count = 0;
        {
          std::lock_guard lock(loop->mutex);
          // Only the swap happens under the loop's lock; the write comes after it, so a slow disk
          // does not hold up the loop. The loop gets back an empty string, as out is cleared after
          // each buffer.
          loop->lines.swap(out);
          std::swap(count, loop->count);
        }
        if (count > 0) Write(out, count);
        out.clear();
      }
    }
  }

  // Lines still waiting in a buffer are in neither number.
  AccessLogCounts Counts() const {
    return {written_.load(std::memory_order_relaxed), dropped_.load(std::memory_order_relaxed)};
  }

 private:
  LoopBuffer* Register() {
    auto loop = std::make_unique<LoopBuffer>();
    loop->lines.reserve(kLoopBufferLimit);
    std::lock_guard lock(registryMutex_);
    loops_.push_back(std::move(loop));
    return loops_.back().get();
  }

  bool ToStandardOutput() const { return path_ == "-"; }

  void Open() {
    if (ToStandardOutput()) {
      fd_ = STDOUT_FILENO;
      return;
    }
    // With O_APPEND each write goes to the file's current end, also after something else has
    // truncated it.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd_ >= 0) {
      if (failing_) Log(FormatMessage("access log %s: writing again", {path_}));
      failing_ = false;
      return;
    }
    Failed("cannot open", errno);
    retryAt_ = steady_clock::now() + kRetryOpen;
  }

  // Lines in the loops' buffers are untouched by this. If the new open fails, fd_ stays -1 and Run
  // tries again once retryAt_ has passed.
  void Reopen(const char* why) {
    if (ToStandardOutput()) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    Open();
    if (fd_ >= 0) Log(FormatMessage("access log %s: %s", {path_, why}));
  }

  // A link count of 0 means the open file has lost its last name. A renamed file keeps its link,
  // so writing follows it until SIGUSR1.
  bool FileRemoved() const {
    struct stat st {};
    return fd_ >= 0 && !ToStandardOutput() && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0;
  }

  // One line per failure, not per write: the next success says so.
  void Failed(const char* what, int error) {
    if (!failing_)
      Log(FormatMessage("access log %s: %s: %s; its lines are dropped and counted until it can be written",
                        {path_, what, std::strerror(error)}));
    failing_ = true;
  }

  // Writes the lines; what cannot be written is dropped and counted (by whole lines).
  void Write(std::string_view lines, std::uint64_t count) {
    std::string_view rest = lines;
    while (fd_ >= 0 && !rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Failed("write failed", n < 0 ? errno : EIO);
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (rest.empty()) {
      if (failing_ && fd_ >= 0) Log(FormatMessage("access log %s: writing again", {path_}));
      failing_ = false;
      written_.fetch_add(count, std::memory_order_relaxed);
      return;
    }
    // Logs nothing when Open has already reported its failure, because failing_ is then set.
    if (fd_ < 0) Failed("not open", EBADF);
    // The line cut by a short write is ended, so that the next one starts whole.
    std::uint64_t lost = static_cast<std::uint64_t>(std::count(rest.begin(), rest.end(), '\n'));
    // Of two 100-byte lines with 150 bytes written, rest holds one newline: one line counts as
    // written, one as lost. Byte 149 is no newline, so one is added. Had exactly 100 bytes gone
    // out, the last byte written would be a newline and nothing would be added.
    if (rest.size() < lines.size() && lines[lines.size() - rest.size() - 1] != '\n')
      [[maybe_unused]] ssize_t ignored = ::write(fd_, "\n", 1);
    written_.fetch_add(count - lost, std::memory_order_relaxed);
    dropped_.fetch_add(lost, std::memory_order_relaxed);
  }

  const std::string path_;
  // This descriptor, failing_ and retryAt_ are used by the writer thread alone and so need no
  // lock.
  int fd_ = -1;
  bool failing_ = false;
  steady_clock::time_point retryAt_{};
  std::mutex registryMutex_;
  std::vector<std::unique_ptr<LoopBuffer>> loops_;
  std::atomic<std::uint64_t> written_{0}, dropped_{0};
};

// Stored with release and loaded with acquire, so a thread that sees the pointer also sees the
// finished Writer.
std::atomic<Writer*> active{nullptr};

}  // namespace

std::string_view ConnectionEndName(ConnectionEnd end) {
  switch (end) {
    case ConnectionEnd::kClientClose: return "client_close";
    case ConnectionEnd::kUpstreamClose: return "upstream_close";
    case ConnectionEnd::kIdleTimeout: return "idle_timeout";
    case ConnectionEnd::kHalfCloseTimeout: return "half_close_timeout";
    case ConnectionEnd::kReset: return "reset";
    case ConnectionEnd::kHandshakeFailed: return "handshake_failed";
    case ConnectionEnd::kNoHostnameMatch: return "no_hostname_match";
    case ConnectionEnd::kUpstreamUnreachable: return "upstream_unreachable";
    case ConnectionEnd::kValidation: return "validation";
  }
  return "unknown";
}

// Appends to out without clearing it. The time opens the object and the later fields bring their
// own commas.
void AppendAccessLine(const AccessRecord& r, std::string& out) {
  const auto sinceEpoch = duration_cast<milliseconds>(r.end.time_since_epoch()).count();
  // 1500 ms since the epoch splits into second 1 and a fraction of .500.
  const std::time_t seconds = static_cast<std::time_t>(sinceEpoch / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char time[64];
  int n = std::snprintf(time, sizeof time, "{\"time\":\"%04d-%02d-%02dT%02d:%02d:%02d.%03dZ\"", utc.tm_year + 1900,
                        utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                        static_cast<int>(sinceEpoch % 1000));
  out.append(time, static_cast<std::size_t>(n));
  AppendField(out, "client", r.client ? PeerAddressText(*r.client) : std::string());
  AppendField(out, "listener", r.listener);
  AppendField(out, "server_name", r.serverName);
  AppendField(out, "upstream", r.upstream);
  AppendField(out, "tls_version", VersionName(r.tlsVersion));
  AppendField(out, "cipher", r.cipher);
  out.append(r.resumed ? ",\"resumed\":true" : ",\"resumed\":false");
  AppendField(out, "alpn", r.alpn);
  out.append(",\"handshake_ms\":");
  AppendMilliseconds(out, r.handshake);
  AppendNumber(out, "bytes_from_client", r.fromClient);
  AppendNumber(out, "bytes_to_client", r.toClient);
  out.append(",\"duration_ms\":");
  AppendMilliseconds(out, r.duration);
  AppendField(out, "end", ConnectionEndName(r.how));
  // Without an alert the key is left out, unlike the other text fields, which appear even when
  // empty.
  if (r.alert != 0) {
    // OpenSSL's name of the alert, in the form of the other names: "handshake_failure".
    std::string name = SSL_alert_desc_string_long(r.alert);
    for (char& c : name) c = c == ' ' ? '_' : c;
    AppendField(out, "alert", name);
  }
  out.append("}\n");
}

bool AccessLogOn() { return active.load(std::memory_order_acquire) != nullptr; }

void LogAccess(const AccessRecord& record) {
  Writer* writer = active.load(std::memory_order_acquire);
  if (writer == nullptr) return;
  thread_local std::string line;  // reused: its capacity stays from the longest line
  line.clear();
  AppendAccessLine(record, line);
  writer->Append(line);
}

void StartAccessLog(const std::string& path) {
  // Lives until the process ends, as its thread does.
  auto* writer = new Writer(path);
  // Lines logged before the thread first runs wait in their buffers.
  active.store(writer, std::memory_order_release);
  std::thread([writer] { writer->Run(); }).detach();
}

AccessLogCounts AccessLogCounters() {
  Writer* writer = active.load(std::memory_order_acquire);
  return writer ? writer->Counts() : AccessLogCounts{};
}

}  // namespace tolvex
