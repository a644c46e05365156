/*
 * Renders hand-made snapshots as Prometheus text and as the HTML status page, and searches the
 * result for exact pieces. WithName gives one certificate with a chosen name and error, ManyNames
 * gives a numbered series to test limits and paging. Both fix the snapshot's clock at 1700000000,
 * so that expiry and renewal times don't depend on when the tests run. Each test builds its own
 * snapshot, so the tests share no state.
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
  // Markup in the issuer, for the escaping test of the status page.
  status.issuer = "CN=<b>issuer</b>";
  status.notAfter = std::chrono::sys_seconds(std::chrono::seconds(1800000000));
  // The same instant as notAfter, written out by hand: change both together.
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
  // The C++ literal escapes once more. The name holds a quote, a backslash and a line feed; the
  // output must hold a backslash before each of the first two, and the two characters backslash
  // and n for the third. A raw line feed would cut the sample line in two.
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
  // The escaped forms must be present too, or a page that dropped the values would pass the checks
  // above.
  EXPECT_NE(page.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("CN=&lt;b&gt;issuer&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(page.find("bad &quot;&lt;img src=x&gt;&quot; &amp; more"), std::string::npos);
}

// n names n0000.test ..., each with a certificate expiring `days` days after now (day
// i % 100 for name i).
MetricsSnapshot ManyNames(std::size_t n) {
  MetricsSnapshot s;
  s.now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  for (std::size_t i = 0; i < n; ++i) {
    char name[32];
    // Zero-padded, so that the order of the texts is the order of the numbers up to 9999; the
    // paging test names the rows it expects by this.
    std::snprintf(name, sizeof name, "n%04zu.test", i);
    s.names.push_back(name);
    CertificateStatus status;
    status.name = name;
    // The extra hour keeps each expiry off a bucket's bound: day 0 ends in 1 hour and counts
    // within 1 day, day 1 ends in 25 hours and does not.
    status.notAfter = std::chrono::floor<std::chrono::seconds>(s.now) + std::chrono::hours(24) * (i % 100) +
                      std::chrono::hours(1);
    status.attempts = 1;
    s.certificates.push_back(status);
  }
  return s;
}

// Counts the places where part begins. The search resumes one character further on, so overlapping
// matches would count as well.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(Metrics, AboveThePerNameLimitCertificateSeriesAreTotalsAndAHistogram) {
  MetricsSnapshot s = ManyNames(300);
  // The limit is inclusive: 300 names at a limit of 300 still get a series each, and a limit of
  // 299 turns them into totals.
  s.perNameLimit = 300;
  EXPECT_EQ(Count(PrometheusText(s), "tolvex_certificate_expiry_timestamp_seconds{name="), 300u);
  s.perNameLimit = 299;
  std::string text = PrometheusText(s);
  EXPECT_EQ(text.find("{name="), std::string::npos);
  EXPECT_NE(text.find("tolvex_certificates 300\n"), std::string::npos) << text;
  EXPECT_NE(text.find("tolvex_certificate_issuance_attempts_total 300\n"), std::string::npos);
  // Days 0..99, three names each: within 1 day the names of day 0, within 7 days days 0..6.
  EXPECT_NE(text.find("tolvex_certificate_days_to_expiry_bucket{le=\"1\"} 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("tolvex_certificate_days_to_expiry_bucket{le=\"7\"} 21\n"), std::string::npos);
  // Buckets are cumulative: days 0 to 89 with three names each make 270, and the last bucket holds
  // all 300.
  EXPECT_NE(text.find("tolvex_certificate_days_to_expiry_bucket{le=\"90\"} 270\n"), std::string::npos);
  EXPECT_NE(text.find("tolvex_certificate_days_to_expiry_bucket{le=\"+Inf\"} 300\n"), std::string::npos);
}

TEST(Metrics, StatusPageShowsOnePageOfTheMatchingNames) {
  MetricsSnapshot s = ManyNames(250);
  std::string first = StatusPage(s);
  // The names checked next rely on a page of 100 rows, n0000 to n0099.
  EXPECT_EQ(Count(first, "<tr><td>"), kStatusPageRows);
  EXPECT_NE(first.find("n0099.test"), std::string::npos);
  EXPECT_EQ(first.find("n0100.test"), std::string::npos);
  EXPECT_NE(first.find("Names 1&ndash;100 of 250"), std::string::npos);
  EXPECT_NE(first.find("href=\"/?name=&amp;page=1\">next"), std::string::npos);
  // Pages count from 0 in the query, so page=2 is the third and last one: n0200 to n0249, 50 rows,
  // with no link onward.
  std::string last = StatusPage(s, StatusPageViewOf("page=2"));
  EXPECT_EQ(Count(last, "<tr><td>"), 50u);
  EXPECT_NE(last.find("n0249.test"), std::string::npos);
  EXPECT_EQ(last.find(">next<"), std::string::npos);
  std::string filtered = StatusPage(s, StatusPageViewOf("name=n01"));
  EXPECT_EQ(Count(filtered, "<tr><td>"), 100u);  // n0100 .. n0199
  EXPECT_EQ(filtered.find("n0099.test"), std::string::npos);
}

TEST(Metrics, StatusPageViewReadsTheQuery) {
  struct Case {
    std::string query, filter;
    std::size_t page;
  } cases[] = {
      {"", "", 0},
      {"name=a.test&page=3", "a.test", 3},
      {"page=x&name=%3Cb%3E+c", "<b> c", 0},
      {"name=%zz%4", "%zz%4", 0},
      {"other=1&page=18446744073709551616", "", 0},
  };
  // A page that is no number, or is 2 to the 64th and so one too large for a 64-bit size_t, reads
  // as 0. Broken percent escapes stay as typed, a plus is a space, and the unknown key is ignored.
  for (const Case& c : cases) {
    StatusPageView view = StatusPageViewOf(c.query);
    EXPECT_EQ(view.filter, c.filter) << c.query;
    EXPECT_EQ(view.page, c.page) << c.query;
  }
  // A filter is shown escaped, never as markup.
  std::string page = StatusPage(ManyNames(150), StatusPageViewOf("name=%3Cmark%3Ex"));
  EXPECT_EQ(page.find("<mark>x"), std::string::npos);
}

TEST(Metrics, StatusPageTellsEachStateWithoutARenewalForANameWithoutCertificate) {
  MetricsSnapshot s = WithName("held.test", "");
  // Three states: failed.test has a status with an error but no certificate, held.test has a
  // certificate, and new.test has no status at all.
  s.names = {"failed.test", "held.test", "new.test"};
  CertificateStatus failed;
  failed.name = "failed.test";
  failed.lastError = "urn:ietf:params:acme:error:rejectedIdentifier: no";
  failed.nextRenewal = s.now + std::chrono::minutes(1);
  s.certificates.insert(s.certificates.begin(), failed);
  // The second upstream leaves out its failures and its state; the page is expected to show it as
  // up with 0 failed.
  s.upstreams = {{.name = "held.test", .address = "10.0.0.1:80", .connections = 7, .connectFailures = 1, .up = false},
                 {.name = "held.test", .address = "10.0.0.2:80", .connections = 9}};
  s.traffic = {{.handshakesPerSecond = 2, .bytesPerSecond = 1000}, {.handshakesPerSecond = 4, .bytesPerSecond = 500}};
  const std::string page = StatusPage(s);
  EXPECT_NE(page.find("<td class=\"bad\">failed: urn:ietf:params:acme:error:rejectedIdentifier: no; next attempt "
                      "with the first handshake in 1m</td>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<td>new.test</td><td class=\"wait\">no certificate yet"), std::string::npos);
  // This searches the whole page, so a duration such as 10m anywhere on it would fail the check
  // too. The retry of failed.test is set 1 minute ahead and shows as 1m.
  EXPECT_EQ(page.find("0m"), std::string::npos) << "no renewal time for a name without a certificate";
  EXPECT_NE(page.find("<td class=\"ok\">serving; renewal in about "), std::string::npos);
  EXPECT_NE(page.find("<li class=\"bad\">10.0.0.1:80 down (7 connections, 1 failed)</li>"), std::string::npos);
  EXPECT_NE(page.find("<li class=\"ok\">10.0.0.2:80 up (9 connections, 0 failed)</li>"), std::string::npos);
  // The chart: the last point at the right end, the largest value at the top.
  EXPECT_NE(page.find("<polyline points=\"718,65.0 720,10.0\"/><circle cx=\"720\" cy=\"10.0\" r=\"3\"/>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("Handshakes: <b>4.0</b> per second now, at most 4.0 in the last hour"), std::string::npos);
  // The bytes fall from 1000 to 500, so the current value and the maximum differ here, unlike the
  // handshakes, where the last point is also the largest.
  EXPECT_NE(page.find("Relayed bytes: <b>500.0</b> bytes per second now, at most 1.0 k"), std::string::npos);
}

}  // namespace
}  // namespace tolvex
