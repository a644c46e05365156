#include "serving/detail/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tolvex {
namespace {

Error AddressError(std::string_view what, std::string_view address) {
  return Error("address " + std::string(address) + ": " + std::string(what));
}

Error SystemErrno(std::string_view operation, int error = errno) {
  return Error(std::string(operation) + ": " + std::strerror(error));
}

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrinfoList = std::unique_ptr<addrinfo, AddrinfoDeleter>;

void SetPort(SocketAddress& address, std::uint16_t port) {
  if (address.family() == AF_INET) reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
  if (address.family() == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
}

// An IPv4 or IPv6 entry of a resolver's answer; nullopt for another family.
std::optional<SocketAddress> AddressOfEntry(const addrinfo& entry) {
  if ((entry.ai_family != AF_INET && entry.ai_family != AF_INET6) ||
      entry.ai_addrlen > sizeof(sockaddr_storage))
    return std::nullopt;
  SocketAddress address;
  std::memcpy(&address.storage, entry.ai_addr, entry.ai_addrlen);
  address.length = entry.ai_addrlen;
  return address;
}

// The platform resolver's first address for a listening host.
Result<SocketAddress> ResolveListenHost(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  AddrinfoList list(found);
  if (rc != 0) return Error("lookup " + host + ": " + gai_strerror(rc));
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    std::optional<SocketAddress> address = AddressOfEntry(*ai);
    if (!address) continue;
    SetPort(*address, port);
    return *address;
  }
  return Error("lookup " + host + ": no address");
}

// Why an upstream's lookup failed, in the words its log lines have always given (those
// of Asio's resolver, which looked upstreams up before), not gai_strerror's ("Name or
// service not known" for "Host not found (authoritative)").
std::string LookupFailure(int rc, int savedErrno) {
  switch (rc) {
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return "Host not found (authoritative)";
    case EAI_AGAIN:
      return "Host not found (non-authoritative), try again later";
    case EAI_FAIL:
      return "A non-recoverable error occurred during database lookup";
    case EAI_SERVICE:
      return "Service not found";
    case EAI_SOCKTYPE:
      return "Socket type not supported";
    case EAI_BADFLAGS:
      return std::strerror(EINVAL);
    case EAI_FAMILY:
      return std::strerror(EAFNOSUPPORT);
    case EAI_MEMORY:
      return std::strerror(ENOMEM);
    case EAI_SYSTEM:
      return std::strerror(savedErrno);
    default:
      return gai_strerror(rc);
  }
}

// The host and numeric port of an upstream text, when both are numeric.
std::optional<SocketAddress> NumericUpstream(const HostPort& parts) {
  std::uint16_t port = 0;
  const char* portEnd = parts.port.data() + parts.port.size();
  auto [parsedEnd, portError] = std::from_chars(parts.port.data(), portEnd, port);
  if (parts.port.empty() || portError != std::errc() || parsedEnd != portEnd) return std::nullopt;
  return NumericAddress(parts.host, port);
}

Error ConnectError(const SocketAddress& to, int error) {
  return SystemErrno("connect " + PeerAddressText(to), error);
}

// The four keep-alive settings (see EnableKeepAlive) on a TCP socket.
Error SetKeepAlive(int fd) {
  const int on = 1;
  const int idle = static_cast<int>(kKeepAliveIdle.count());
  const int interval = static_cast<int>(kKeepAliveInterval.count());
  const int probes = kKeepAliveProbes;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) {
    return SystemErrno("TCP keep-alive");
  }
  return Error();
}

// A non-blocking, close-on-exec socket for address's family, unbound, that may reuse an
// address whose old connections linger in TIME_WAIT; a dual-stack one also takes IPv4
// connections.
Result<FileDescriptor> OpenSocket(const SocketAddress& address, bool dualStack) {
  FileDescriptor fd(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return SystemErrno("socket");
  const int on = 1, off = 0;
  // Neither failure stops the socket from listening; bind says what is wrong, if anything.
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (dualStack) (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  return fd;
}

Error Bind(int fd, const SocketAddress& address) {
  if (::bind(fd, address.data(), address.length) != 0) return SystemErrno("bind");
  return Error();
}

// For the moment a group of sockets sharing a port is made, the one process of this host
// (network namespace) that makes one on that port: an abstract Unix socket named after
// the port, bound for that moment. Without it, two processes could both pass their probe
// before either listens, and then share one group. Another holder is waited for up to a
// second (making a group takes microseconds); past that the group is made without, and
// the probe still finds any group that listens by then.
class PortLock {
 public:
  explicit PortLock(std::uint16_t port) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!fd_) return;
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    const std::string text = "tolvex-listen-" + std::to_string(port);  // after a NUL: abstract
    std::memcpy(name.sun_path + 1, text.data(), text.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
    const timespec step{0, 1'000'000};
    for (int tries = 0; tries < 1000; ++tries) {
      if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&name), length) == 0) return;
      if (errno != EADDRINUSE) break;
      nanosleep(&step, nullptr);
    }
    fd_.reset();
  }

 private:
  FileDescriptor fd_;
};

// The group of OpenListeners on one address.
Result<std::vector<FileDescriptor>> BindGroup(std::size_t count, SocketAddress address, bool dualStack) {
  std::optional<PortLock> lock;
  if (address.port() != 0) {
    lock.emplace(address.port());
    // Without SO_REUSEPORT this bind fails while anyone listens on the address, a group
    // like the one below included, which a second group of ours could join unnoticed.
    // (Port 0 needs no probe: the kernel picks a port that nobody has bound.)
    Result<FileDescriptor> probe = OpenSocket(address, dualStack);
    if (!probe) return probe.error();
    if (Error failed = Bind(probe->get(), address)) return failed;
  }
  std::vector<FileDescriptor> group;
  group.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Result<FileDescriptor> fd = OpenSocket(address, dualStack);
    if (!fd) return fd.error();
    const int on = 1;
    if (::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
      return SystemErrno("SO_REUSEPORT");
    if (Error failed = SetConnectionOptions(fd->get())) return failed;
    if (Error failed = Bind(fd->get(), address)) return failed;
    if (address.port() == 0) SetPort(address, LocalAddressOf(fd->get()).port());
    if (::listen(fd->get(), SOMAXCONN) != 0) return SystemErrno("listen");
    group.push_back(std::move(*fd));
  }
  return group;
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return AddressError("missing port in address", address);
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos) return AddressError("missing ']' in address", address);
    if (close + 1 != colon) {
      return AddressError(
          close + 1 == address.size() ? "missing port in address" : "too many colons in address", address);
    }
    host = address.substr(1, close - 1);
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return AddressError("too many colons in address", address);
  }
  std::string_view port = address.substr(colon + 1);
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return AddressError("unexpected bracket in address", address);
  }
  return HostPort{std::string(host), std::string(port)};
}

Result<std::uint16_t> LookupPort(std::string_view port) {
  if (port.empty()) return Error("missing port");
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return Error("invalid port \"" + std::string(port) + "\"");
    }
    return static_cast<std::uint16_t>(value);
  }
  std::string name(port);
  servent entry{};
  servent* found = nullptr;
  char buffer[4096];
  if (getservbyname_r(name.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return Error("unknown port \"" + name + "\"");
  }
  return static_cast<std::uint16_t>(ntohs(static_cast<std::uint16_t>(found->s_port)));
}

Result<std::vector<FileDescriptor>> OpenListeners(std::size_t count, std::string_view address) {
  Result<HostPort> parts = SplitHostPort(address);
  if (!parts) return parts.error();
  Result<std::uint16_t> port = LookupPort(parts->port);
  if (!port) return AddressError(port.error().text(), address);
  if (count == 0) return Error("no event loop to listen on");

  if (parts->host.empty()) {
    // Every local address: IPv6 sockets that take IPv4 too, or IPv4 alone where this
    // host has no IPv6.
    Result<std::vector<FileDescriptor>> dual = BindGroup(count, *NumericAddress("::", *port), true);
    if (dual) return dual;
    Result<std::vector<FileDescriptor>> v4 = BindGroup(count, *NumericAddress("0.0.0.0", *port), false);
    if (v4) return v4;
    return dual.error();
  }
  Result<SocketAddress> local = ResolveListenHost(parts->host, *port);
  if (!local) return local.error();
  const bool unspecifiedV6 =
      local->family() == AF_INET6 &&
      IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&local->storage)->sin6_addr);
  return BindGroup(count, *local, unspecifiedV6);
}

Result<FileDescriptor> AdoptListener(int fd) {
  FileDescriptor owned(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return SystemErrno("non-blocking");
  if (Error failed = SetConnectionOptions(fd)) return failed;
  return owned;
}

Error SetConnectionOptions(int fd) {
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return SystemErrno("TCP no-delay");
  return SetKeepAlive(fd);
}

Error EnableKeepAlive(int fd) { return SetKeepAlive(fd); }

bool IsNumericUpstream(std::string_view address) {
  Result<HostPort> parts = SplitHostPort(address);
  return parts && NumericUpstream(*parts).has_value();
}

Result<std::vector<SocketAddress>> ResolveUpstream(std::string_view address) {
  Result<HostPort> parts = SplitHostPort(address);
  if (!parts) return parts.error();
  std::vector<SocketAddress> found;
  if (std::optional<SocketAddress> numeric = NumericUpstream(*parts)) {
    found.push_back(*numeric);
    return found;
  }
  // No flags: in particular not AI_ADDRCONFIG, which hides "localhost" on a host whose
  // only interface is loopback.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* answer = nullptr;
  const int rc = getaddrinfo(parts->host.empty() ? nullptr : parts->host.c_str(),
                             parts->port.empty() ? nullptr : parts->port.c_str(), &hints, &answer);
  const int savedErrno = errno;
  AddrinfoList list(answer);
  if (rc != 0) return Error("lookup " + parts->host + ": " + LookupFailure(rc, savedErrno));
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (std::optional<SocketAddress> entry = AddressOfEntry(*ai)) found.push_back(*entry);
  }
  if (found.empty()) return Error("lookup " + parts->host + ": no address");
  return found;
}

Result<FileDescriptor> StartConnect(const SocketAddress& to) {
  FileDescriptor fd(::socket(to.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return ConnectError(to, errno);
  const int on = 1;
  if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return ConnectError(to, errno);
  // EINTR leaves a non-blocking connect going on, as EINPROGRESS does.
  if (::connect(fd.get(), to.data(), to.length) != 0 && errno != EINPROGRESS && errno != EINTR)
    return ConnectError(to, errno);
  return fd;
}

Error FinishConnect(int fd, const SocketAddress& to) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  return error == 0 ? Error() : ConnectError(to, error);
}

Error ConnectTimedOut(const SocketAddress& to) { return ConnectError(to, ETIMEDOUT); }

std::chrono::milliseconds AcceptBackoff::Failed() {
  std::chrono::milliseconds pause = next_;
  next_ = std::min(next_ * 2, kLongest);
  return pause;
}

}  // namespace tolvex
