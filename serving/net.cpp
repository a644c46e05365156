#include "serving/detail/net.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/this_coro.hpp>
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

using asio::ip::tcp;

Error AddressError(std::string_view what, std::string_view address) {
  return Error("address " + std::string(address) + ": " + std::string(what));
}

Error SystemError(std::string_view operation, const asio::error_code& ec) {
  return Error(std::string(operation) + ": " + ec.message());
}

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// The platform resolver's first address for a listening host.
Result<tcp::endpoint> ResolveListenHost(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  std::unique_ptr<addrinfo, AddrinfoDeleter> list(found);
  if (rc != 0) return Error("lookup " + host + ": " + gai_strerror(rc));
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoint.port(port);
    return endpoint;
  }
  return Error("lookup " + host + ": no address");
}

Error SystemErrno(std::string_view operation) {
  return Error(std::string(operation) + ": " + std::strerror(errno));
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

// A socket for endpoint's protocol, unbound, that may reuse an address whose old
// connections linger in TIME_WAIT; a dual-stack one also takes IPv4 connections.
Result<Acceptor> OpenSocket(asio::io_context& loop, const tcp::endpoint& endpoint, bool dualStack) {
  Acceptor acceptor(loop);
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return SystemError("socket", ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  return acceptor;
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
    if (fd_ < 0) return;
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    const std::string text = "tolvex-listen-" + std::to_string(port);  // after a NUL: abstract
    std::memcpy(name.sun_path + 1, text.data(), text.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
    const timespec step{0, 1'000'000};
    for (int tries = 0; tries < 1000; ++tries) {
      if (::bind(fd_, reinterpret_cast<const sockaddr*>(&name), length) == 0) return;
      if (errno != EADDRINUSE) break;
      nanosleep(&step, nullptr);
    }
    ::close(fd_);
    fd_ = -1;
  }
  ~PortLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

 private:
  int fd_;
};

// The group of OpenListeners on one endpoint.
Result<std::vector<Acceptor>> BindGroup(std::span<asio::io_context* const> loops, tcp::endpoint endpoint,
                                        bool dualStack) {
  asio::error_code ec;
  std::optional<PortLock> lock;
  if (endpoint.port() != 0) {
    lock.emplace(endpoint.port());
    // Without SO_REUSEPORT this bind fails while anyone listens on the address, a group
    // like the one below included, which a second group of ours could join unnoticed.
    // (Port 0 needs no probe: the kernel picks a port that nobody has bound.)
    Result<Acceptor> probe = OpenSocket(*loops[0], endpoint, dualStack);
    if (!probe) return probe.error();
    probe->bind(endpoint, ec);
    if (ec) return SystemError("bind", ec);
  }
  std::vector<Acceptor> group;
  group.reserve(loops.size());
  for (asio::io_context* loop : loops) {
    Result<Acceptor> acceptor = OpenSocket(*loop, endpoint, dualStack);
    if (!acceptor) return acceptor.error();
    const int on = 1;
    if (::setsockopt(acceptor->native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
      return SystemErrno("SO_REUSEPORT");
    if (Error failed = SetConnectionOptions(acceptor->native_handle())) return failed;
    acceptor->bind(endpoint, ec);
    if (ec) return SystemError("bind", ec);
    if (endpoint.port() == 0) endpoint.port(acceptor->local_endpoint().port());
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return SystemError("listen", ec);
    group.push_back(std::move(*acceptor));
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

Result<std::vector<Acceptor>> OpenListeners(std::span<asio::io_context* const> loops,
                                            std::string_view address) {
  Result<HostPort> parts = SplitHostPort(address);
  if (!parts) return parts.error();
  Result<std::uint16_t> port = LookupPort(parts->port);
  if (!port) return AddressError(port.error().text(), address);
  if (loops.empty()) return Error("no event loop to listen on");

  if (parts->host.empty()) {
    // Every local address: IPv6 sockets that take IPv4 too, or IPv4 alone where this
    // host has no IPv6.
    Result<std::vector<Acceptor>> dual = BindGroup(loops, tcp::endpoint(tcp::v6(), *port), true);
    if (dual) return dual;
    Result<std::vector<Acceptor>> v4 = BindGroup(loops, tcp::endpoint(tcp::v4(), *port), false);
    if (v4) return v4;
    return dual.error();
  }
  Result<tcp::endpoint> endpoint = ResolveListenHost(parts->host, *port);
  if (!endpoint) return endpoint.error();
  bool unspecifiedV6 = endpoint->address().is_v6() && endpoint->address().is_unspecified();
  return BindGroup(loops, *endpoint, unspecifiedV6);
}

Result<Acceptor> AdoptListener(asio::io_context& loop, int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return SystemErrno("getsockname");
  if (Error failed = SetConnectionOptions(fd)) return failed;
  asio::error_code ec;
  Acceptor acceptor(loop);
  acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) return Error(ec.message());
  return acceptor;
}

Error SetConnectionOptions(int fd) {
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return SystemErrno("TCP no-delay");
  return SetKeepAlive(fd);
}

Error EnableKeepAlive(Socket& socket) { return SetKeepAlive(socket.native_handle()); }

asio::awaitable<Result<Socket>> ConnectUpstream(std::string address, std::chrono::steady_clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  Result<HostPort> parts = SplitHostPort(address);
  if (!parts) co_return parts.error();

  // A numeric address with a numeric port is connected to as it is: the resolver
  // would only hand it back, through a thread of its own.
  std::vector<tcp::endpoint> candidates;
  asio::error_code notNumeric;
  asio::ip::address numeric = asio::ip::make_address(parts->host, notNumeric);
  std::uint16_t port = 0;
  const char* portEnd = parts->port.data() + parts->port.size();
  auto [parsedEnd, portError] = std::from_chars(parts->port.data(), portEnd, port);
  if (!notNumeric && portError == std::errc() && parsedEnd == portEnd && !parts->port.empty()) {
    candidates.emplace_back(numeric, port);
  } else {
    // No flags: in particular not AI_ADDRCONFIG, which hides "localhost" on a host
    // whose only interface is loopback.
    Resolver resolver(executor);
    auto [resolveError, endpoints] = co_await resolver.async_resolve(parts->host, parts->port, tcp::resolver::flags());
    if (resolveError) co_return SystemError("lookup " + parts->host, resolveError);
    for (const auto& entry : endpoints) candidates.push_back(entry.endpoint());
  }

  // The limit's timer cancels the connect under way. It is shared with its handler, which
  // may run after this coroutine has gone on (its expiry already queued): it then finds
  // no socket to cancel.
  struct Watch {
    explicit Watch(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    Socket* socket = nullptr;
    bool expired = false;
  };
  std::shared_ptr<Watch> watch;
  if (limit > std::chrono::steady_clock::duration::zero()) {
    watch = std::make_shared<Watch>(executor);
    watch->timer.expires_after(limit);
    watch->timer.async_wait([watch](const asio::error_code& ec) {
      if (ec) return;
      watch->expired = true;
      if (watch->socket != nullptr) {
        asio::error_code ignored;
        watch->socket->cancel(ignored);
      }
    });
  }
  Error first;
  for (const tcp::endpoint& endpoint : candidates) {
    Socket socket(executor);
    if (watch && watch->expired) co_return SystemError("connect " + PeerAddressText(endpoint), asio::error::timed_out);
    if (watch) watch->socket = &socket;
    auto [ec] = co_await socket.async_connect(endpoint);
    if (watch) {
      watch->socket = nullptr;
      if (watch->expired) ec = asio::error::timed_out;
    }
    if (!ec) {
      asio::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      if (watch) watch->timer.cancel();
      co_return std::move(socket);
    }
    if (!first) first = SystemError("connect " + PeerAddressText(endpoint), ec);
  }
  if (watch) watch->timer.cancel();
  if (!first) first = Error("lookup " + parts->host + ": no address");
  co_return first;
}

std::string PeerAddressText(const tcp::endpoint& peer) {
  asio::ip::address address = peer.address();
  std::string port = std::to_string(peer.port());
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string() + ":" + port;
  }
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

std::chrono::milliseconds AcceptBackoff::Failed() {
  std::chrono::milliseconds pause = next_;
  next_ = std::min(next_ * 2, kLongest);
  return pause;
}

}  // namespace tolvex
