// Socket addresses as the kernel gives and takes them, and their texts.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tolvex {

// An IPv4 or IPv6 socket address, as the kernel gives and takes it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;  // 0: none
  sockaddr* data() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const;          // AF_INET, AF_INET6, AF_UNSPEC when empty
  std::uint16_t port() const;  // host order
  bool IsV4Mapped() const;     // ::ffff:a.b.c.d, an IPv4 client of a dual-stack socket
};

// The client's address text: IP:port; an IPv6 address (with its zone after "%") in
// brackets; an IPv4-mapped IPv6 address (::ffff:a.b.c.d) as plain IPv4.
std::string PeerAddressText(const SocketAddress& peer);

// The IP part of PeerAddressText: no port, no brackets.
std::string HostText(const SocketAddress& address);

// The 16 bytes of the address's IPv6 form: an IPv4 address mapped (::ffff:a.b.c.d), the
// zone left out. Zeros for an empty address.
std::array<unsigned char, 16> V6Bytes(const SocketAddress& address);

// A numeric IPv4 or IPv6 host text ("127.0.0.1", "::1", "fe80::1%eth0", the zone a
// name or an index) with a port; nullopt when host is not numeric. IPv4 is the dotted
// quad only, as inet_pton reads it ("127.1" is not numeric).
std::optional<SocketAddress> NumericAddress(const std::string& host, std::uint16_t port);

// The local and the peer address of a socket (getsockname/getpeername); an empty
// address on failure.
SocketAddress LocalAddressOf(int fd);
SocketAddress PeerAddressOf(int fd);

}  // namespace tolvex
