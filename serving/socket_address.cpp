/*
 * Converts between the sockets API's binary addresses and text or bytes, for IPv4 and IPv6.
 * Numeric host text or a descriptor's local or peer end becomes a SocketAddress, and the text and
 * byte functions read it back through family(), which decides which sockaddr layout may be read.
 * IPv4-mapped IPv6 addresses print as plain IPv4, so a client looks the same whichever kind of
 * socket accepted it.
 */
#include "serving/detail/socket_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace tolvex {
namespace {

const sockaddr_in& V4(const SocketAddress& a) { return *reinterpret_cast<const sockaddr_in*>(&a.storage); }
const sockaddr_in6& V6(const SocketAddress& a) { return *reinterpret_cast<const sockaddr_in6*>(&a.storage); }

// The IPv4 address inside an IPv4-mapped IPv6 one.
in_addr Unmapped(const in6_addr& mapped) {
  in_addr v4{};
  std::memcpy(&v4, mapped.s6_addr + 12, sizeof v4);
  return v4;
}

// A zone's interface: its name, or its index in decimal; 0 when neither.
std::uint32_t ZoneIndex(const std::string& zone) {
  if (zone.empty()) return 0;
  // Names win over numbers: an interface actually called "7" is found here before 7 is tried as an
  // index.
  if (unsigned index = if_nametoindex(zone.c_str()); index != 0) return index;
  std::uint32_t index = 0;
  auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), index);
  // The whole zone must be digits that fit 32 bits: "3" gives 3, while "3x" and an overflowing
  // number give 0.
  return ec == std::errc() && end == zone.data() + zone.size() ? index : 0;
}

}  // namespace

// A zero length means no address, so the family field in storage is not consulted.
int SocketAddress::family() const { return length == 0 ? AF_UNSPEC : storage.ss_family; }

std::uint16_t SocketAddress::port() const {
  switch (family()) {
    case AF_INET:
      return ntohs(V4(*this).sin_port);
    case AF_INET6:
      return ntohs(V6(*this).sin6_port);
    default:
      return 0;
  }
}

bool SocketAddress::IsV4Mapped() const {
  return family() == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&V6(*this).sin6_addr);
}

std::string HostText(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 1] = {};
  if (address.IsV4Mapped()) {
    const in_addr v4 = Unmapped(V6(address).sin6_addr);
    inet_ntop(AF_INET, &v4, text, sizeof text);
    return text;
  }
  if (address.family() == AF_INET) {
    inet_ntop(AF_INET, &V4(address).sin_addr, text, sizeof text);
    return text;
  }
  if (address.family() != AF_INET6) return std::string();
  const sockaddr_in6& v6 = V6(address);
  inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  std::string out = text;
  if (v6.sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    out += '%';
    out += if_indextoname(v6.sin6_scope_id, name) != nullptr ? std::string(name)
                                                             : std::to_string(v6.sin6_scope_id);
  }
  return out;
}

std::string PeerAddressText(const SocketAddress& peer) {
  std::string port = std::to_string(peer.port());
  // Brackets keep the port apart from the colons of IPv6 text: loopback with port 443 gives
  // "[::1]:443". A mapped address prints as IPv4 and needs none; an address of neither family
  // gives ":0".
  if (peer.family() == AF_INET6 && !peer.IsV4Mapped()) return "[" + HostText(peer) + "]:" + port;
  return HostText(peer) + ":" + port;
}

std::array<unsigned char, 16> V6Bytes(const SocketAddress& address) {
  std::array<unsigned char, 16> bytes{};
  if (address.family() == AF_INET6) {
    std::memcpy(bytes.data(), V6(address).sin6_addr.s6_addr, bytes.size());
  } else if (address.family() == AF_INET) {
    // Builds the IPv4-mapped form, so an IPv4 address and its mapped twin yield equal bytes. Other
    // families leave all 16 bytes zero.
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, &V4(address).sin_addr, 4);
  }
  return bytes;
}

std::optional<SocketAddress> NumericAddress(const std::string& host, std::uint16_t port) {
  SocketAddress out;
  sockaddr_in v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&out.storage, &v4, sizeof v4);
    out.length = sizeof v4;
    return out;
  }
  const std::size_t percent = host.find('%');
  // Without a '%', percent is npos and substr takes the whole host.
  const std::string ip = host.substr(0, percent);
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
  if (percent != std::string::npos) {
    v6.sin6_scope_id = ZoneIndex(host.substr(percent + 1));
    if (v6.sin6_scope_id == 0) return std::nullopt;  // a zone that names no interface
  }
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  std::memcpy(&out.storage, &v6, sizeof v6);
  out.length = sizeof v6;
  return out;
}

SocketAddress LocalAddressOf(int fd) {
  SocketAddress a;
  a.length = sizeof a.storage;
  // On failure, the reset drops the full storage size set above as the length, which would
  // otherwise pass for a filled-in address.
  if (getsockname(fd, a.data(), &a.length) != 0) a = SocketAddress();
  return a;
}

SocketAddress PeerAddressOf(int fd) {
  SocketAddress a;
  a.length = sizeof a.storage;
  if (getpeername(fd, a.data(), &a.length) != 0) a = SocketAddress();
  return a;
}

}  // namespace tolvex
