#include "serving/detail/metrics.h"

#include <gtest/gtest.h>

namespace tolvex {
namespace {

MetricsSnapshot WithName(const std::string& name, const std::string& error) {
  MetricsSnapshot s;
  s.names = {name};
  CertificateStatus status;
  status.name = name;
  status.issuer = "CN=<b>issuer</b>";
  status.notAfter = std::chrono::sys_seconds(std::chrono::seconds(1800000000));
  status.notAfterText = "2027-01-15T08:00:00Z";
  status.attempts = 2;
  status.failures = 1;
  status.lastError = error;
  s.certificates = {status};
  s.now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  return s;
}

TEST(Metrics, LabelValuesAreEscaped) {
  std::string text = PrometheusText(WithName("a\"b\\c\nd", ""));
  EXPECT_NE(text.find("tolvex_certificate_expiry_timestamp_seconds{name=\"a\\\"b\\\\c\\nd\"} 1800000000\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("tolvex_certificate_issuance_failures_total{name=\"a\\\"b\\\\c\\nd\"} 1\n"),
            std::string::npos);
}

TEST(Metrics, StatusPageEscapesNamesIssuersAndErrors) {
  std::string page = StatusPage(WithName("<script>x</script>", "bad \"<img src=x>\" & more"));
  EXPECT_EQ(page.find("<script>x"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("CN=&lt;b&gt;issuer&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(page.find("bad &quot;&lt;img src=x&gt;&quot; &amp; more"), std::string::npos);
}

TEST(Metrics, StatusPageTellsEachStateWithoutARenewalForANameWithoutCertificate) {
  MetricsSnapshot s = WithName("held.test", "");
  s.names = {"failed.test", "held.test", "new.test"};
  CertificateStatus failed;
  failed.name = "failed.test";
  failed.lastError = "urn:ietf:params:acme:error:rejectedIdentifier: no";
  failed.nextRenewal = s.now + std::chrono::minutes(1);
  s.certificates.insert(s.certificates.begin(), failed);
  s.upstreams = {{.name = "held.test", .address = "10.0.0.1:80", .connections = 7, .connectFailures = 1, .up = false},
                 {.name = "held.test", .address = "10.0.0.2:80", .connections = 9}};
  s.traffic = {{.handshakesPerSecond = 2, .bytesPerSecond = 1000}, {.handshakesPerSecond = 4, .bytesPerSecond = 500}};
  const std::string page = StatusPage(s);
  EXPECT_NE(page.find("<td class=\"bad\">failed: urn:ietf:params:acme:error:rejectedIdentifier: no; next attempt "
                      "with the first handshake in 1m</td>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<td>new.test</td><td class=\"wait\">no certificate yet"), std::string::npos);
  EXPECT_EQ(page.find("0m"), std::string::npos) << "no renewal time for a name without a certificate";
  EXPECT_NE(page.find("<td class=\"ok\">serving; renewal in about "), std::string::npos);
  EXPECT_NE(page.find("<li class=\"bad\">10.0.0.1:80 down (7 connections, 1 failed)</li>"), std::string::npos);
  EXPECT_NE(page.find("<li class=\"ok\">10.0.0.2:80 up (9 connections, 0 failed)</li>"), std::string::npos);
  // The chart: the last point at the right end, the largest value at the top.
  EXPECT_NE(page.find("<polyline points=\"718,65.0 720,10.0\"/><circle cx=\"720\" cy=\"10.0\" r=\"3\"/>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("Handshakes: <b>4.0</b> per second now, at most 4.0 in the last hour"), std::string::npos);
  EXPECT_NE(page.find("Relayed bytes: <b>500.0</b> bytes per second now, at most 1.0 k"), std::string::npos);
}

}  // namespace
}  // namespace tolvex
