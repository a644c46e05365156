// TCP pieces of the serving subsystem that need no TLS: address texts, the listening
// socket, the upstream connect, the client's address text and the accept back-off.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "serving/detail/async.h"

namespace tolvex {

// An address text "HOST:PORT" split in two; an IPv6 HOST stands in brackets
// ("[::1]:443", "[fe80::1%eth0]:443") and comes back without them. HOST may be empty.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view address);

// A TCP port text: decimal 0 to 65535, or a service name the system knows ("https").
Result<std::uint16_t> LookupPort(std::string_view port);

// The listening TCP sockets of an address text, one per loop and run by it, sharing the
// address (SO_REUSEPORT) so that each loop accepts its own connections: the kernel
// spreads them over the sockets by their addresses. An empty HOST listens on every local
// address, IPv4 and IPv6 in each socket (IPv4 alone where the host has no IPv6); a
// host name is resolved by the platform and its first address is used. An address that
// anyone listens on fails, another process's group of shared sockets included: before
// the group is made, a socket without SO_REUSEPORT is bound to the address and closed,
// and two processes never do that at once: meanwhile each holds the abstract Unix socket
// "tolvex-listen-PORT" (waiting up to a second for another holder).
// Port 0 gives every socket of the group the one port the kernel chose for the first.
// Each socket carries the options of its connections (see SetConnectionOptions).
Result<std::vector<Acceptor>> OpenListeners(std::span<asio::io_context* const> loops,
                                            std::string_view address);

// A listening socket handed over by the service manager, run by loop, given the options
// of its connections (see SetConnectionOptions). Any TCP listening descriptor will do.
Result<Acceptor> AdoptListener(asio::io_context& loop, int fd);

// No-delay and keep-alive (as EnableKeepAlive) on a listening socket: Linux copies both
// to each socket it accepts, so an accepted connection needs no option call of its own.
Error SetConnectionOptions(int fd);

// A TCP connection to an address text, on the calling coroutine's executor: the host
// is resolved anew (a numeric address with a numeric port is taken as it is), the
// addresses are tried in the resolver's order and the first that accepts is used; when
// none does, the first attempt's error. No-delay is set. A limit above zero bounds the
// connect attempts together (not the lookup): past it, "connect ADDRESS: timed out".
asio::awaitable<Result<Socket>> ConnectUpstream(std::string address,
                                                std::chrono::steady_clock::duration limit = {});

// TCP keep-alive on a connected socket, so that a peer that vanished without a word is
// found: the first probe after kKeepAliveIdle without traffic, then one every
// kKeepAliveInterval, kKeepAliveProbes unanswered probes end the connection.
inline constexpr std::chrono::seconds kKeepAliveIdle{60};
inline constexpr std::chrono::seconds kKeepAliveInterval{10};
inline constexpr int kKeepAliveProbes = 6;
Error EnableKeepAlive(Socket& socket);

// The client's address text: IP:port; an IPv6 address (with its zone after "%") in
// brackets; an IPv4 client of a dual-stack listener (::ffff:a.b.c.d) as plain IPv4.
std::string PeerAddressText(const asio::ip::tcp::endpoint& peer);

// The pauses between failed accepts, so that a lasting failure (no descriptors left)
// does not spin: 5 ms after the first failure, doubling up to 1 s, back to 5 ms after a
// successful accept.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kLongest{1000};

  // The pause to take after a failed accept.
  std::chrono::milliseconds Failed();
  void Succeeded() { next_ = kFirst; }

 private:
  std::chrono::milliseconds next_ = kFirst;
};

}  // namespace tolvex
