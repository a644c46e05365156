/*
 * Checks that names, issuers and error messages are escaped in the Prometheus text and in the HTML
 * status page. A helper builds a snapshot with one certificate and fixed times; each test renders
 * it and searches the output.
 */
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
  // The same moment as the text on the next line; the two are set separately and must be changed
  // together.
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
  // The name holds a quote, a backslash and a newline, which must come out as two characters each.
  std::string text = PrometheusText(WithName("a\"b\\c\nd", ""));
  EXPECT_NE(text.find("tolvex_certificate_expiry_timestamp_seconds{name=\"a\\\"b\\\\c\\nd\"} 1800000000\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("tolvex_certificate_issuance_failures_total{name=\"a\\\"b\\\\c\\nd\"} 1\n"),
            std::string::npos);
}

TEST(Metrics, StatusPageEscapesNamesIssuersAndErrors) {
  std::string page = StatusPage(WithName("<script>x</script>", "bad \"<img src=x>\" & more"));
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("CN=&lt;b&gt;issuer&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(page.find("bad &quot;&lt;img src=x&gt;&quot; &amp; more"), std::string::npos);
}

}  // namespace
}  // namespace tolvex
