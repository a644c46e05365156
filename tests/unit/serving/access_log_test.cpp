/*
 * Fills in two connection records by hand, one for a relayed connection and one for a failed
 * handshake, and checks the JSON text that AppendAccessLine produces for each.
 */
#include "serving/detail/access_log.h"

#include <gtest/gtest.h>

namespace tolvex {
namespace {

using namespace std::chrono;

TEST(AccessLine, EveryFieldAsOneJsonObject) {
  const SocketAddress client = NumericAddress("::ffff:192.0.2.7", 50123).value();
  // The values exercise the formatting: 1500 microseconds must print as 1.500 ms, the mapped
  // client address as plain IPv4, and toClient is too large for 32 bits. The quote and newline in
  // serverName must come out escaped, its UTF-8 bytes unchanged.
  AccessRecord r{
      .end = system_clock::time_point(sys_days(year(2027) / 1 / 3).time_since_epoch() + hours(1) + milliseconds(42)),
      .client = &client,
      .listener = ":443",
      .serverName = "b\xc3\xbc\"ro\".test\n",
      .upstream = "[::1]:8080",
      .tlsVersion = 0x0303,
      .cipher = "ECDHE-ECDSA-AES128-GCM-SHA256",
      .resumed = true,
      .alpn = "h2",
      .handshake = microseconds(1500),
      .duration = milliseconds(2500),
      .fromClient = 10,
      .toClient = 20000000000,
      .how = ConnectionEnd::kHalfCloseTimeout,
  };
  std::string line;
  AppendAccessLine(r, line);
  EXPECT_EQ(line,
            "{\"time\":\"2027-01-03T01:00:00.042Z\",\"client\":\"192.0.2.7:50123\",\"listener\":\":443\","
            "\"server_name\":\"b\xc3\xbc\\\"ro\\\".test\\n\",\"upstream\":\"[::1]:8080\",\"tls_version\":\"TLSv1.2\","
            "\"cipher\":\"ECDHE-ECDSA-AES128-GCM-SHA256\",\"resumed\":true,\"alpn\":\"h2\",\"handshake_ms\":1.500,"
            "\"bytes_from_client\":10,\"bytes_to_client\":20000000000,\"duration_ms\":2500.000,"
            "\"end\":\"half_close_timeout\"}\n");

  AccessRecord failed{.end = r.end, .client = &client, .listener = ":443", .how = ConnectionEnd::kHandshakeFailed,
                      .alert = 70};
  // Drops the first line, so the searches below can match only the second record.
  line.clear();
  AppendAccessLine(failed, line);
  // Members left unset still appear, as empty strings or false.
  EXPECT_NE(line.find(",\"tls_version\":\"\",\"cipher\":\"\",\"resumed\":false,"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(",\"end\":\"handshake_failed\",\"alert\":\"protocol_version\"}\n")) << line;
}

}  // namespace
}  // namespace tolvex
