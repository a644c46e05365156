/*
 * Builds the PROXY protocol header for a connection, as a text line for version 1 and as binary
 * for any other number. Both addresses are unmapped first, then one family is chosen for the pair,
 * because the header names a single family. Source comes before destination in both forms.
 */
#include "serving/detail/proxy_header.h"

#include <array>
#include <cstdint>

namespace tolvex {
namespace {

using asio::ip::address;
using asio::ip::address_v4;
using asio::ip::address_v6;

address Unmapped(const address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Without a zone: the header has no place for one.
address_v6 AsV6(const address& a) {
  address_v6 v6 = a.is_v6() ? a.to_v6() : asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4());
  v6.scope_id(0);
  return v6;
}

// High byte first, the network order: 443 (0x01BB) is appended as 01 BB.
void AppendPort(std::string& out, std::uint16_t port) {
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
}

template <std::size_t N>
void AppendBytes(std::string& out, const std::array<unsigned char, N>& bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), N);
}

}  // namespace

std::string ProxyHeader(int version, const asio::ip::tcp::endpoint& source,
                        const asio::ip::tcp::endpoint& destination) {
  address from = Unmapped(source.address()), to = Unmapped(destination.address());
  // One real IPv6 side makes the whole pair IPv6; AsV6 then maps the IPv4 side back.
  const bool v4 = from.is_v4() && to.is_v4();
  if (version == 1) {
    std::string src = v4 ? from.to_string() : AsV6(from).to_string();
    std::string dst = v4 ? to.to_string() : AsV6(to).to_string();
    return std::string("PROXY ") + (v4 ? "TCP4 " : "TCP6 ") + src + " " + dst + " " +
           std::to_string(source.port()) + " " + std::to_string(destination.port()) + "\r\n";
  }
  static const char kSignature[] = "\r\n\r\n\0\r\nQUIT\n";
  // The length is explicit because the signature holds a zero byte, where a C string would end.
  std::string out(kSignature, 12);
  out += static_cast<char>(0x21);              // version 2, PROXY command
  out += static_cast<char>(v4 ? 0x11 : 0x21);  // TCP over IPv4 or IPv6
  // 4 + 4 + 2 + 2 or 16 + 16 + 2 + 2: two addresses, two ports.
  AppendPort(out, v4 ? 12 : 36);               // length of the addresses that follow
  if (v4) {
    AppendBytes(out, from.to_v4().to_bytes());
    AppendBytes(out, to.to_v4().to_bytes());
  } else {
    AppendBytes(out, AsV6(from).to_bytes());
    AppendBytes(out, AsV6(to).to_bytes());
  }
  AppendPort(out, source.port());
  AppendPort(out, destination.port());
  return out;
}

}  // namespace tolvex
