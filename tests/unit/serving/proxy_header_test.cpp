/*
 * Checks the exact bytes ProxyHeader produces from a source and a destination address, for version
 * 1 (a text line) and version 2 (binary). Addresses are parsed from text by At, and expected
 * binary headers are put together from kSignature and Bytes. The comparisons cover the whole
 * header, so a wrong length, byte order or address family fails them.
 */
#include "serving/detail/proxy_header.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <optional>
#include <string>

namespace tolvex {
namespace {

// Text that doesn't parse records a failure and yields a default SocketAddress, so the calling
// test still runs on.
SocketAddress At(const char* address, unsigned short port) {
  std::optional<SocketAddress> a = NumericAddress(address, port);
  EXPECT_TRUE(a.has_value()) << address;
  return a.value_or(SocketAddress());
}

// Taking int lets values above 127, such as 0xC3, stand in a braced list without a narrowing
// error; zero bytes are kept.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

// The explicit length is needed: without it the string would stop at the embedded NUL, after 4
// bytes.
const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

TEST(ProxyHeader, VersionOneLines) {
  struct Case {
    const char *source, *destination, *line;
  } cases[] = {
      {"192.0.2.7", "127.0.0.1", "PROXY TCP4 192.0.2.7 127.0.0.1 50123 443\r\n"},
      {"2001:db8::7", "::1", "PROXY TCP6 2001:db8::7 ::1 50123 443\r\n"},
      // IPv4 clients of a dual-stack listener are IPv4.
      {"::ffff:192.0.2.7", "::ffff:127.0.0.1", "PROXY TCP4 192.0.2.7 127.0.0.1 50123 443\r\n"},
      // One side IPv4, the other IPv6: both as IPv6.
      {"192.0.2.7", "::1", "PROXY TCP6 ::ffff:192.0.2.7 ::1 50123 443\r\n"},
      // A zone has no place in the header.
      {"fe80::1%lo", "fe80::2%lo", "PROXY TCP6 fe80::1 fe80::2 50123 443\r\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ProxyHeader(1, At(c.source, 50123), At(c.destination, 443)), c.line) << c.source;
}

TEST(ProxyHeader, VersionTwoIPv4) {
  // The length 12 is two 4-byte addresses plus two 2-byte ports, high byte first: 443 is 0x01,
  // 0xBB.
  EXPECT_EQ(ProxyHeader(2, At("::ffff:192.0.2.7", 0xC3CB), At("127.0.0.1", 443)),
            kSignature + Bytes({0x21, 0x11, 0, 12, 192, 0, 2, 7, 127, 0, 0, 1, 0xC3, 0xCB, 0x01, 0xBB}));
}

// One side IPv4, the other IPv6: both as IPv6, the IPv4 one mapped.
TEST(ProxyHeader, VersionTwoMixed) {
  std::string header = ProxyHeader(2, At("192.0.2.7", 1), At("fe80::1%lo", 2));
  std::string source = Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7});
  std::string destination = Bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  // 36 is 16 + 16 + 2 + 2; the zone of the destination adds no bytes.
  EXPECT_EQ(header, kSignature + Bytes({0x21, 0x21, 0, 36}) + source + destination + Bytes({0, 1, 0, 2}));
}

TEST(ProxyHeader, VersionTwoIPv6) {
  std::string header = ProxyHeader(2, At("2001:db8::7", 1), At("::1", 2));
  std::string source = Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
  std::string destination = Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_EQ(header, kSignature + Bytes({0x21, 0x21, 0, 36}) + source + destination + Bytes({0, 1, 0, 2}));
}

}  // namespace
}  // namespace tolvex
