#include "serving/service_manager.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "serving/detail/socket_address.h"

namespace tolvex {
namespace {

// A decimal number that is the whole text, or -1.
long ParseCount(const char* text) {
  // Missing and empty text give -1, as do "3x" and "-2" below, so a caller needs only one test for
  // a bad number.
  if (text == nullptr || *text == '\0') return -1;
  long n = 0;
  const char* end = text + std::strlen(text);
  auto [stop, ec] = std::from_chars(text, end, n);
  return (ec != std::errc() || stop != end || n < 0) ? -1 : n;
}

// Reads errno, so it must be called before anything else can change it.
Error SystemError(std::string what) { return Error(what + ": " + std::strerror(errno)); }

// The local address of a listening TCP socket as "HOST:PORT"; an Error when fd is not one.
Result<std::string> ListeningTcpAddress(int fd) {
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return SystemError("not a socket");
  len = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) return SystemError("not a socket");
  SocketAddress local = LocalAddressOf(fd);
  if (local.length == 0) return SystemError("no local address");
  if (type != SOCK_STREAM || (local.family() != AF_INET && local.family() != AF_INET6))
    return Error("not a TCP socket");
  if (!listening) return Error("not a listening socket");
  return PeerAddressText(local);
}

}  // namespace

Error NotifyServiceManager(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return {};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::size_t length = std::strlen(name);
  // A name that fills sun_path is refused too, which leaves room for the terminating zero of a
  // path.
  if ((name[0] != '/' && name[0] != '@') || length >= sizeof address.sun_path)
    return Error("NOTIFY_SOCKET is neither a path nor an abstract socket name");
  std::memcpy(address.sun_path, name, length);
  // A leading zero byte is what marks an abstract name to the kernel.
  if (name[0] == '@') address.sun_path[0] = '\0';
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SystemError("notify socket");
  // The address length ends with the name: in an abstract name every byte counts, so trailing
  // zeros would name another socket.
  ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  // The error text is made before close, which may change errno.
  Error result =
      sent == static_cast<ssize_t>(state.size()) ? Error() : SystemError(std::string("notify ") + name);
  close(fd);
  return result;
}

Result<std::vector<ActivatedSocket>> TakeActivatedSockets() {
  constexpr int kFirstFd = 3;  // SD_LISTEN_FDS_START
  const char* pidText = std::getenv("LISTEN_PID");
  const char* countText = std::getenv("LISTEN_FDS");
  std::vector<ActivatedSocket> sockets;
  if (countText == nullptr) return sockets;
  long pid = ParseCount(pidText), count = ParseCount(countText);
  // Variables meant for another process (a parent's, inherited) are not ours to take.
  if (pidText != nullptr && pid != static_cast<long>(getpid())) return sockets;
  // Removed so that child processes do not inherit them; variables naming another process were
  // left alone above.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  // Reached only when LISTEN_PID is unset: text that is no number also parses to -1, but has
  // already returned an empty list above.
  if (pid < 0) return Error("LISTEN_FDS without LISTEN_PID naming this process");
  if (count < 0 || count > 4096) return Error(std::string("LISTEN_FDS is not a count: '") + countText + "'");
  // A count of 2 takes descriptors 3 and 4; a count of 0 gives an empty list.
  for (int fd = kFirstFd; fd < kFirstFd + count; ++fd) {
    Result<std::string> address = ListeningTcpAddress(fd);
    if (!address) return Error("descriptor " + std::to_string(fd) + ": " + address.error().text());
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The entry holds a plain int that nothing closes by itself, so the descriptor is now the
    // caller's.
    sockets.push_back({fd, std::move(*address)});
  }
  return sockets;
}

}  // namespace tolvex
