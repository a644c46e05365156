#include "serving/detail/admission.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvex {
namespace {

SocketAddress At(const char* host, std::uint16_t port) {
  std::optional<SocketAddress> a = NumericAddress(host, port);
  EXPECT_TRUE(a.has_value()) << host;
  return a.value_or(SocketAddress());
}

// One client is one IP address: its ports, its IPv4 and IPv4-mapped forms (a plain and
// a dual-stack listener), and an IPv6 address's zone make no other client.
TEST(Admission, PerClientLimitCountsAnAddressInAllItsForms) {
  struct Case {
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {"192.0.2.7", "::ffff:192.0.2.7"},
      {"2001:db8::7", "2001:db8::7"},
      {"fe80::7%lo", "fe80::7"},
  };
  for (const Case& c : cases) {
    Admission admission(0, 2);
    EXPECT_TRUE(admission.AdmitClient(At(c.first, 1000))) << c.first;
    EXPECT_TRUE(admission.AdmitClient(At(c.second, 1001))) << c.second;
    EXPECT_FALSE(admission.AdmitClient(At(c.first, 1002))) << c.first << " over its limit";
    EXPECT_FALSE(admission.AdmitClient(At(c.second, 1003))) << c.second << " over its limit";
    EXPECT_EQ(admission.RefusedPerClient(), 2u);
    EXPECT_TRUE(admission.AdmitClient(At("192.0.2.8", 1000))) << "another client has its own count";
    admission.ClientClosed(At(c.second, 1001));
    EXPECT_TRUE(admission.AdmitClient(At(c.first, 1004))) << c.first << " after one closed";
    EXPECT_FALSE(admission.AdmitClient(At(c.first, 1005)));
  }
}

TEST(Admission, NoPerClientLimitAdmitsAll) {
  Admission admission(0, 0);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(admission.AdmitClient(At("192.0.2.7", 1)));
  admission.ClientClosed(At("192.0.2.7", 1));  // without a limit nothing is counted
  EXPECT_EQ(admission.RefusedPerClient(), 0u);
}

}  // namespace
}  // namespace tolvex
