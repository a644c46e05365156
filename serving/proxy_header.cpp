#include "serving/detail/proxy_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>

namespace tolvex {
namespace {

bool IsV4(const SocketAddress& a) { return a.family() == AF_INET || a.IsV4Mapped(); }

// The IPv6 form's text, without a zone: the header has no place for one.
std::string V6Text(const SocketAddress& a) {
  const std::array<unsigned char, 16> bytes = V6Bytes(a);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

// High byte first, the network order: 443 (0x01BB) is appended as 01 BB.
void AppendPort(std::string& out, std::uint16_t port) {
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
}

void AppendBytes(std::string& out, const unsigned char* bytes, std::size_t n) {
  out.append(reinterpret_cast<const char*>(bytes), n);
}

}  // namespace

std::string ProxyHeader(int version, const SocketAddress& client, const SocketAddress& local) {
  const bool v4 = IsV4(client) && IsV4(local);
  if (version == 1) {
    std::string src = v4 ? HostText(client) : V6Text(client);
    std::string dst = v4 ? HostText(local) : V6Text(local);
    return std::string("PROXY ") + (v4 ? "TCP4 " : "TCP6 ") + src + " " + dst + " " +
           std::to_string(client.port()) + " " + std::to_string(local.port()) + "\r\n";
  }
  static const char kSignature[] = "\r\n\r\n\0\r\nQUIT\n";
  std::string out(kSignature, 12);
  out += static_cast<char>(0x21);              // version 2, PROXY command
  out += static_cast<char>(v4 ? 0x11 : 0x21);  // TCP over IPv4 or IPv6
  AppendPort(out, v4 ? 12 : 36);               // length of the addresses that follow
  const std::array<unsigned char, 16> from = V6Bytes(client), to = V6Bytes(local);
  // An IPv4 address is the last four bytes of its mapped form.
  const std::size_t skip = v4 ? 12 : 0;
  AppendBytes(out, from.data() + skip, from.size() - skip);
  AppendBytes(out, to.data() + skip, to.size() - skip);
  AppendPort(out, client.port());
  AppendPort(out, local.port());
  return out;
}

}  // namespace tolvex
