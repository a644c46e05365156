// TCP pieces of the serving subsystem that need no TLS and no event loop: address texts,
// the listening sockets, the upstream lookup and connect, and the accept back-off.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "serving/detail/file_descriptor.h"
#include "serving/detail/socket_address.h"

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

// The listening TCP sockets of an address text, `count` of them (one per event loop),
// sharing the address (SO_REUSEPORT) so that each loop accepts its own connections: the
// kernel spreads them over the sockets by their addresses. An empty HOST listens on
// every local address, IPv4 and IPv6 in each socket (IPv4 alone where the host has no
// IPv6); a host name is resolved by the platform and its first address is used. An
// address that anyone listens on fails, another process's group of shared sockets
// included: before the group is made, a socket without SO_REUSEPORT is bound to the
// address and closed, and two processes never do that at once: meanwhile each holds the
// abstract Unix socket "tolvex-listen-PORT" (waiting up to a second for another holder).
// Port 0 gives every socket of the group the one port the kernel chose for the first.
// Each socket is non-blocking and close-on-exec, listening, and carries the options of
// its connections (see SetConnectionOptions).
Result<std::vector<FileDescriptor>> OpenListeners(std::size_t count, std::string_view address);

// A listening socket handed over by the service manager, made non-blocking and given
// the options of its connections (see SetConnectionOptions). Any TCP listening
// descriptor will do; it is taken over (closed on failure too).
Result<FileDescriptor> AdoptListener(int fd);

// No-delay and keep-alive (as EnableKeepAlive) on a listening socket: Linux copies both
// to each socket it accepts, so an accepted connection needs no option call of its own.
Error SetConnectionOptions(int fd);

// The addresses of an upstream text "HOST:PORT" in the resolver's order: a numeric host
// with a numeric port is taken as it is, without any lookup; else the platform resolver
// is asked with no flags (in particular not AI_ADDRCONFIG, which hides "localhost" on a
// host whose only interface is loopback). Blocking for a name: the caller runs it off
// the event loop. A failed lookup reads "lookup HOST: REASON".
Result<std::vector<SocketAddress>> ResolveUpstream(std::string_view address);

// True when ResolveUpstream answers without a lookup (numeric host and numeric port).
bool IsNumericUpstream(std::string_view address);

// A non-blocking, close-on-exec TCP socket for to's family with no-delay, its connect()
// started: the descriptor (connect in progress or done), or "connect ADDRESS: REASON"
// (ADDRESS as PeerAddressText).
Result<FileDescriptor> StartConnect(const SocketAddress& to);

// After the socket of StartConnect reported writable (or an error or hang-up): the
// connect's outcome (SO_ERROR) as "connect ADDRESS: REASON", none when connected. (A
// connection reset before its connect was seen through gives that reset: reading its
// error clears it, and the relay would then take the reset for a clean end.)
Error FinishConnect(int fd, const SocketAddress& to);

// "connect ADDRESS: Connection timed out", for a connect past its limit.
Error ConnectTimedOut(const SocketAddress& to);

// TCP keep-alive on a connected socket, so that a peer that vanished without a word is
// found: the first probe after kKeepAliveIdle without traffic, then one every
// kKeepAliveInterval, kKeepAliveProbes unanswered probes end the connection.
inline constexpr std::chrono::seconds kKeepAliveIdle{60};
inline constexpr std::chrono::seconds kKeepAliveInterval{10};
inline constexpr int kKeepAliveProbes = 6;
Error EnableKeepAlive(int fd);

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
