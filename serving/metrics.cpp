/*
 * Serves traffic and certificate state over HTTP, as Prometheus text at /metrics and as an HTML
 * page at /. OpenMetricsListener gives the listening socket, and RunMetricsServer answers its
 * clients one after another, taking a fresh snapshot for a request to either path and rendering it
 * with PrometheusText or StatusPage. TrafficHistory turns successive totals into rates, the kind
 * of points the page draws as charts. HandshakeSlot fixes the layout of the handshake counters
 * that both renderings read back. A snapshot's certificates and upstreams have to be sorted by
 * name, because the page finds them by binary search.
 */
#include "serving/detail/metrics.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "serving/detail/net.h"

#ifndef TOLVEX_VERSION
// Has to be a string literal: StatusPage joins it to the literals around it at compile time.
#define TOLVEX_VERSION "unknown"
#endif

namespace tolvex {
namespace {

// A label value: backslash, double quote and line feed escaped.
std::string LabelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The added backslash goes first and c itself follows below. A line feed is replaced whole
    // instead, since a raw one would end the sample line.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Belongs once before the samples of a metric, because the text format keeps a family's lines
// together under one HELP and TYPE. The help text goes out unescaped, so it may hold no line feed.
void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// The labels are the finished inside of the braces, such as kind="full", with any value taken from
// data already passed through LabelValue. Empty labels leave the braces out, giving just the name
// and the value.
void Sample(std::string& out, const char* name, std::string_view labels, std::uint64_t value) {
  out += name;
  if (!labels.empty()) out += "{" + std::string(labels) + "}";
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

// Escapes both kinds of quotes as well, so the result fits in an attribute value as in running
// text. Applying it twice would show the entities themselves, as & would end up as &amp;amp;.
std::string Html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// "12d 3h", "5h 2m", "4m", or "due" for a time at or before now.
std::string Until(std::chrono::system_clock::time_point at, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  if (at <= now) return "due";
  // The type is written in full because the variable of the same name already hides it here. The
  // cast drops part minutes, so 90 seconds give "1m" and 30 seconds "0m", while "due" is kept for
  // times that have come.
  auto minutes = duration_cast<std::chrono::minutes>(at - now).count();
  // 1500 minutes are 1 day, and 1500 / 60 = 25 hours, of which % 24 leaves 1: "1d 1h". The minutes
  // left over are not shown.
  if (minutes >= 24 * 60)
    return std::to_string(minutes / (24 * 60)) + "d " + std::to_string(minutes / 60 % 24) + "h";
  if (minutes >= 60) return std::to_string(minutes / 60) + "h " + std::to_string(minutes % 60) + "m";
  return std::to_string(minutes) + "m";
}

// Orders upstream states by their name (they are kept so), for a lookup by name.
struct UpstreamNameLess {
  // Both argument orders are needed, since std::equal_range compares element with name for the
  // lower end and name with element for the upper.
  bool operator()(const UpstreamState& u, const std::string& name) const { return u.name < name; }
  bool operator()(const std::string& name, const UpstreamState& u) const { return name < u.name; }
};

// all is sorted by name.
const CertificateStatus* Find(const std::vector<CertificateStatus>& all, const std::string& name) {
  // The search gives the first entry not below the name, which may be a neighbour or the end,
  // hence the check for equality. The pointer returned points into the vector and lasts only as
  // long as its elements stay in place.
  auto it = std::lower_bound(all.begin(), all.end(), name,
                             [](const CertificateStatus& s, const std::string& n) { return s.name < n; });
  return it != all.end() && it->name == name ? &*it : nullptr;
}

// A query value with its %XX escapes and "+" decoded; a broken escape stays as it is.
std::string QueryValue(std::string_view text) {
  // Gives -1 for a character that is no hex digit, which the caller tests before using the value.
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters have to follow the percent sign, so "%2Eb+c" becomes ".b c" while "%2" at the
    // end is copied as it stands. Only one pass is made: "%2B" gives a plus sign, not a space.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// The version names of the handshake counters, TLS 1.0 to 1.3.
constexpr const char* kVersionNames[] = {"TLSv1.0", "TLSv1.1", "TLSv1.2", "TLSv1.3"};

// Calls fn(version name, suite name, full, resumed) for each version and suite that has
// completed a handshake, the newest version first.
template <class Fn>
void ForEachProtocol(const ConnectionTotals& c, Fn fn) {
  // The test comes before the decrement, so the body sees 3, 2, 1, 0 and the unsigned index is not
  // used after it wraps.
  for (std::size_t v = 4; v-- > 0;) {
    for (std::size_t suite = 0; suite < kSuiteSlots; ++suite) {
      // The inverse of HandshakeSlot: the full count sits at the even index and the resumed count
      // right after it. Both have to change together.
      std::size_t full = (v * kSuiteSlots + suite) * 2;
      std::uint64_t fullCount = c.handshakesByProtocol[full], resumedCount = c.handshakesByProtocol[full + 1];
      if (fullCount != 0 || resumedCount != 0) fn(kVersionNames[v], SuiteSlotName(suite), fullCount, resumedCount);
    }
  }
}

// Reads errno, so it has to be called before anything else that may set it, such as close.
Error SystemError(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

// Reads the request head (up to 8 KiB) and gives its target path; empty when it is
// not a GET or HEAD request line. head is set for HEAD, query to what follows a "?".
std::string ReadRequest(int fd, bool& head, std::string& query) {
  std::string request;
  char buffer[2048];
  // The head may arrive in pieces, so the end is looked for again after each one. A closed
  // connection, an error or the receive timeout set in RunMetricsServer ends the loop too, and
  // what has come by then is parsed.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  // Only the request line matters; the header fields are read and ignored. If no line end has
  // come, find gives npos and the whole text is taken.
  std::string_view line = std::string_view(request).substr(0, request.find("\r\n"));
  head = line.starts_with("HEAD ");
  if (!line.starts_with("GET ") && !head) return "";
  line.remove_prefix(line.find(' ') + 1);
  // From "GET /?page=2 HTTP/1.1" the target is "/?page=2", which splits into the path "/" and the
  // query "page=2". Without a question mark the query is left untouched and the path is the whole
  // target.
  std::string_view target = line.substr(0, line.find(' '));
  auto mark = target.find('?');
  if (mark != std::string_view::npos) query = std::string(target.substr(mark + 1));
  return std::string(target.substr(0, mark));
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A send may take only part of the data, so the rest goes round again. MSG_NOSIGNAL makes a
    // client that has gone an error return here instead of a SIGPIPE, which by default ends the
    // process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Calls snapshot only for the two known paths, so other requests cost no gathering of state. The
// descriptor stays open; closing it is left to the caller.
void Answer(int fd, const std::function<MetricsSnapshot()>& snapshot) {
  bool head = false;
  std::string query;
  std::string path = ReadRequest(fd, head, query);
  std::string status = "200 OK", type, body;
  if (path == "/metrics") {
    type = "text/plain; version=0.0.4; charset=utf-8";
    body = PrometheusText(snapshot());
  } else if (path == "/") {
    type = "text/html; charset=utf-8";
    body = StatusPage(snapshot(), StatusPageViewOf(query));
  } else {
    // An empty path is how ReadRequest reports a method other than GET and HEAD.
    status = path.empty() ? "405 Method Not Allowed" : "404 Not Found";
    type = "text/plain; charset=utf-8";
    body = status + "\n";
  }
  std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                      "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  // The length above is that of the full body for HEAD too, as HTTP allows, so the body is built
  // in either case and only left out here.
  if (!head) reply += body;
  SendAll(fd, reply);
}

// The certificate series of more names than the per-name limit: totals, and how many
// certificates expire within each number of days.
void CertificateTotals(std::string& out, const MetricsSnapshot& s) {
  static constexpr int kDays[] = {1, 7, 14, 21, 30, 45, 60, 90};
  std::uint64_t held = 0, attempts = 0, failures = 0;
  std::uint64_t within[std::size(kDays)] = {};
  for (const CertificateStatus& cert : s.certificates) {
    attempts += cert.attempts;
    failures += cert.failures;
    // A zero expiry marks a name without a certificate: its attempts and failures have been added
    // above, but it has no place in the histogram.
    if (cert.notAfter.time_since_epoch().count() <= 0) continue;
    ++held;
    const double days = std::chrono::duration<double, std::ratio<86400>>(cert.notAfter - s.now).count();
    // Histogram buckets are cumulative, so there is no break: a certificate with 10 days left
    // counts under 14, 21, 30, 45, 60 and 90. One that has expired has negative days and counts in
    // all eight, one with 100 days left in none of them.
    for (std::size_t i = 0; i < std::size(kDays); ++i)
      if (days <= kDays[i]) ++within[i];
  }
  Family(out, "tolvex_certificates", "gauge", "Names with a certificate in use.");
  Sample(out, "tolvex_certificates", "", held);
  Family(out, "tolvex_certificate_issuance_attempts_total", "counter",
         "Issuances and renewals asked of the authority, all names.");
  Sample(out, "tolvex_certificate_issuance_attempts_total", "", attempts);
  Family(out, "tolvex_certificate_issuance_failures_total", "counter",
         "Issuances and renewals that failed, all names.");
  Sample(out, "tolvex_certificate_issuance_failures_total", "", failures);
  Family(out, "tolvex_certificate_days_to_expiry", "histogram",
         "Days until the certificates in use expire (per name up to the per-name limit only).");
  for (std::size_t i = 0; i < std::size(kDays); ++i)
    Sample(out, "tolvex_certificate_days_to_expiry_bucket", "le=\"" + std::to_string(kDays[i]) + "\"", within[i]);
  // The +Inf bucket has to equal the count, and both are the certificates held, including those
  // further off than the last bound.
  Sample(out, "tolvex_certificate_days_to_expiry_bucket", "le=\"+Inf\"", held);
  Sample(out, "tolvex_certificate_days_to_expiry_count", "", held);
}

// "Names 101-200 of 1234 (matching "x")" and the links to the pages before and after.
std::string PageLinks(const StatusPageView& view, std::size_t matching) {
  // One page needs no links. A page past the first still gets the line when few names match, so
  // that there is a way back.
  if (matching <= kStatusPageRows && view.page == 0) return "";
  std::string filter;
  // Unsigned, because isalnum is undefined for negative values and the shift below must give an
  // index from 0 to 15. A space, 0x20, becomes "%20", which QueryValue turns back.
  for (unsigned char ch : view.filter) {  // the filter again, as a query value
    static const char kHex[] = "0123456789ABCDEF";
    if (std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_') filter += static_cast<char>(ch);
    else filter += std::string("%") + kHex[ch >> 4] + kHex[ch & 15];
  }
  auto link = [&](std::size_t page, const char* text) {
    return "<a href=\"/?name=" + filter + "&amp;page=" + std::to_string(page) + "\">" + text + "</a> ";
  };
  const std::size_t first = view.page * kStatusPageRows;
  // With 100 rows a page, page 1 of 150 names starts at 100 and reads 101 to 150. Both ends are
  // capped at the number of matches, so no match at all on a later page reads 0 to 0 of 0.
  std::string out = "<p id=\"pages\">Names " + std::to_string(std::min(first + 1, matching)) + "&ndash;" +
                    std::to_string(std::min(first + kStatusPageRows, matching)) + " of " + std::to_string(matching) +
                    (view.filter.empty() ? "" : " matching &ldquo;" + Html(view.filter) + "&rdquo;") + ". ";
  if (view.page > 0) out += link(view.page - 1, "previous");
  if (first + kStatusPageRows < matching) out += link(view.page + 1, "next");
  return out + "</p>\n";
}

}  // namespace

// Numbers the counters by version, then suite, then full or resumed. ForEachProtocol reads the
// array in this layout, so a change here has to be made there as well.
std::size_t HandshakeSlot(std::uint16_t version, std::uint16_t suite, bool resumed) {
  // TLS 1.0 to 1.3 give 0 to 3. A version outside that range is counted with TLS 1.3, which keeps
  // the index inside the array.
  std::size_t v = version >= kTls10 && version <= kTls13 ? version - kTls10 : 3;
  return (v * kSuiteSlots + SuiteSlot(suite)) * 2 + (resumed ? 1 : 0);
}

// Unknown keys are skipped, and of a key given twice the last usable value counts. Keys are
// compared as sent, without decoding; only the value of name is decoded.
StatusPageView StatusPageViewOf(std::string_view query) {
  StatusPageView view;
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // Drops the pair and its "&". The last pair has none, so the length is capped: from
    // "name=ex&page=2" first 8 characters go, then 6 rather than 7.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    std::string_view key = pair.substr(0, pair.find('='));
    std::string_view value = key.size() < pair.size() ? pair.substr(key.size() + 1) : std::string_view();
    if (key == "name") view.filter = QueryValue(value);
    if (key == "page") {
      std::size_t n = 0;
      // The whole value has to be a number that fits: "2x", "-1", an empty value or one too large
      // leaves the page as it was.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size()) view.page = n;
    }
  }
  return view;
}

namespace {

// The series of each name's upstreams.
void UpstreamSeries(std::string& out, const MetricsSnapshot& s) {
  // Names and addresses come from data, so both are escaped. The same labels in all three families
  // let a query join them.
  auto upstreamLabels = [](const UpstreamState& u) {
    return "name=\"" + LabelValue(u.name) + "\",upstream=\"" + LabelValue(u.address) + "\"";
  };
  Family(out, "tolvex_upstream_connections_total", "counter", "Connections made to each upstream.");
  for (const UpstreamState& u : s.upstreams)
    Sample(out, "tolvex_upstream_connections_total", upstreamLabels(u), u.connections);
  Family(out, "tolvex_upstream_connect_failures_total", "counter", "Connects to each upstream that failed or timed out.");
  for (const UpstreamState& u : s.upstreams)
    Sample(out, "tolvex_upstream_connect_failures_total", upstreamLabels(u), u.connectFailures);
  Family(out, "tolvex_upstream_up", "gauge", "1 while an upstream is up, 0 while it is down after a failed connect.");
  for (const UpstreamState& u : s.upstreams) Sample(out, "tolvex_upstream_up", upstreamLabels(u), u.up ? 1 : 0);
}

}  // namespace

// Writes the totals first, then the series whose number grows with the names. Those are limited by
// perNameLimit, so that a large table does not make each scrape carry several lines per name.
std::string PrometheusText(const MetricsSnapshot& s) {
  const ConnectionTotals& c = s.connections;
  std::string out;
  Family(out, "tolvex_connections_accepted_total", "counter", "Client connections accepted.");
  Sample(out, "tolvex_connections_accepted_total", "", c.accepted);
  Family(out, "tolvex_connections_active", "gauge", "Client connections open now.");
  Sample(out, "tolvex_connections_active", "", c.active);
  Family(out, "tolvex_connections_relayed_total", "counter", "Connections relayed to an upstream.");
  Sample(out, "tolvex_connections_relayed_total", "", c.relayed);
  Family(out, "tolvex_connections_refused_total", "counter",
         "Connections closed without a relay, by reason.");
  Sample(out, "tolvex_connections_refused_total", "reason=\"no_hostname_match\"", c.noHostnameMatch);
  Sample(out, "tolvex_connections_refused_total", "reason=\"upstream_connect_failed\"", c.upstreamFailed);
  Sample(out, "tolvex_connections_refused_total", "reason=\"handshake_failed\"", c.handshakeFailed);
  Sample(out, "tolvex_connections_refused_total", "reason=\"over_client_limit\"", c.overClientLimit);
  Family(out, "tolvex_handshakes_total", "counter", "Completed TLS handshakes, full or resumed.");
  Sample(out, "tolvex_handshakes_total", "kind=\"full\"", c.fullHandshakes);
  Sample(out, "tolvex_handshakes_total", "kind=\"resumed\"", c.resumedHandshakes);
  Family(out, "tolvex_tls_handshakes_total", "counter",
         "Completed TLS handshakes by protocol version, cipher suite and kind (each that has had one).");
  // The shared labels stop at "kind=", and each sample adds its own value. Once a pair has had a
  // handshake of one kind, the other kind is written too, even at 0.
  ForEachProtocol(c, [&out](const char* version, const char* suite, std::uint64_t full, std::uint64_t resumed) {
    std::string labels = std::string("version=\"") + version + "\",suite=\"" + suite + "\",kind=";
    Sample(out, "tolvex_tls_handshakes_total", labels + "\"full\"", full);
    Sample(out, "tolvex_tls_handshakes_total", labels + "\"resumed\"", resumed);
  });
  Family(out, "tolvex_relayed_bytes_total", "counter", "Bytes relayed, by direction.");
  Sample(out, "tolvex_relayed_bytes_total", "direction=\"client_to_upstream\"", c.bytesFromClient);
  Sample(out, "tolvex_relayed_bytes_total", "direction=\"upstream_to_client\"", c.bytesFromUpstream);
  Family(out, "tolvex_access_log_lines_total", "counter",
         "Access log lines written, and dropped (the writer behind, the file not writable).");
  Sample(out, "tolvex_access_log_lines_total", "outcome=\"written\"", s.accessLinesWritten);
  Sample(out, "tolvex_access_log_lines_total", "outcome=\"dropped\"", s.accessLinesDropped);
  // The series per upstream are series per name too: none above the limit of names.
  if (s.names.size() <= s.perNameLimit) UpstreamSeries(out, s);
  Family(out, "tolvex_orders_in_flight", "gauge", "Orders (issuances and renewals) running with the authority.");
  Sample(out, "tolvex_orders_in_flight", "", s.orders.inFlight);
  Family(out, "tolvex_orders_waiting", "gauge", "Orders waiting for their turn (--max-orders).");
  Sample(out, "tolvex_orders_waiting", "", s.orders.waiting);
  Family(out, "tolvex_orders_oldest_wait_seconds", "gauge", "How long the order that has waited longest has waited.");
  Sample(out, "tolvex_orders_oldest_wait_seconds", "",
         static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(s.orders.oldestWait).count()));
  // The early return matters: CertificateTotals writes the attempts and failures families under
  // the same names as the code below, and a family may appear only once. Exactly at the limit the
  // series are still per name.
  if (s.certificates.size() > s.perNameLimit) {
    CertificateTotals(out, s);
    return out;
  }
  Family(out, "tolvex_certificate_expiry_timestamp_seconds", "gauge",
         "Expiry of the certificate held for each name, as a Unix time.");
  // Names without a certificate are left out here, as a time of 0 would read as long expired. The
  // tick count goes out unscaled, so notAfter has to count seconds.
  for (const CertificateStatus& cert : s.certificates)
    if (cert.notAfter.time_since_epoch().count() > 0)
      Sample(out, "tolvex_certificate_expiry_timestamp_seconds", "name=\"" + LabelValue(cert.name) + "\"",
             static_cast<std::uint64_t>(cert.notAfter.time_since_epoch().count()));
  Family(out, "tolvex_certificate_issuance_attempts_total", "counter",
         "Issuances and renewals asked of the authority, per name.");
  for (const CertificateStatus& cert : s.certificates)
    Sample(out, "tolvex_certificate_issuance_attempts_total", "name=\"" + LabelValue(cert.name) + "\"",
           cert.attempts);
  Family(out, "tolvex_certificate_issuance_failures_total", "counter",
         "Issuances and renewals that failed, per name.");
  for (const CertificateStatus& cert : s.certificates)
    Sample(out, "tolvex_certificate_issuance_failures_total", "name=\"" + LabelValue(cert.name) + "\"",
           cert.failures);
  return out;
}

// Stores the rates since the previous call, so the caller sets the length of an interval by how
// often it calls. The first call only records a starting point and adds nothing to the ring.
void TrafficHistory::Sample(const ConnectionTotals& totals, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (started_) {
    TrafficPoint point = Between(last_, totals, std::chrono::duration<double>(now - lastAt_).count());
    if (ring_.size() < kPoints) {
      ring_.push_back(point);
    } else {
      // Once the ring is full, next_ is the slot of the oldest point: that one is overwritten, and
      // the slot after it becomes the oldest. Until then next_ stays 0.
      ring_[next_] = point;
      next_ = (next_ + 1) % kPoints;
    }
  }
  started_ = true;
  last_ = totals;
  lastAt_ = now;
}

// Gives the stored points from oldest to newest, then one for the interval still running, so at
// most kPoints + 1. Nothing is stored, so it may be called at any time without disturbing the
// intervals.
std::vector<TrafficPoint> TrafficHistory::Points(const ConnectionTotals& totals,
                                                 std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(mutex_);
  std::vector<TrafficPoint> out;
  out.reserve(ring_.size() + 1);
  // Starts at the oldest point. With three slots and next_ at 1 the order is 1, 2, 0; while the
  // ring is still filling it is simply 0, 1, 2. An empty ring skips the loop, and with it the
  // division by zero.
  for (std::size_t i = 0; i < ring_.size(); ++i) out.push_back(ring_[(next_ + i) % ring_.size()]);
  // Over at least a second, so that the first moments of an interval give no spike.
  const double seconds = std::max(std::chrono::duration<double>(now - lastAt_).count(), 1.0);
  if (started_) out.push_back(Between(last_, totals, seconds));
  return out;
}

// Takes no lock itself; both callers hold the mutex while they pass last_. From 100 to 400
// handshakes in 60 seconds makes 5 per second. An interval of no length gives zero rates instead
// of a division by zero.
TrafficPoint TrafficHistory::Between(const ConnectionTotals& from, const ConnectionTotals& to, double seconds) {
  if (seconds <= 0) return {};
  // A counter lower than before gives 0, since the unsigned difference would wrap to a huge
  // number.
  auto delta = [](std::uint64_t a, std::uint64_t b) { return b >= a ? static_cast<double>(b - a) : 0.0; };
  return TrafficPoint{
      .handshakesPerSecond =
          (delta(from.fullHandshakes, to.fullHandshakes) + delta(from.resumedHandshakes, to.resumedHandshakes)) /
          seconds,
      .bytesPerSecond =
          (delta(from.bytesFromClient, to.bytesFromClient) + delta(from.bytesFromUpstream, to.bytesFromUpstream)) /
          seconds,
  };
}

namespace {

// "3d 4h", "2h 5m", "4m 10s", "12s".
std::string UptimeText(std::chrono::seconds up) {
  long long s = up.count();
  // Shows the two largest units and drops the rest: 93784 seconds are 26 hours and some minutes,
  // so 1 day and 26 % 24 = 2 hours, "1d 2h".
  if (s >= 86400) return std::to_string(s / 86400) + "d " + std::to_string(s / 3600 % 24) + "h";
  if (s >= 3600) return std::to_string(s / 3600) + "h " + std::to_string(s / 60 % 60) + "m";
  if (s >= 60) return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
  return std::to_string(s) + "s";
}

// "1.5 k", "2.0 M": a rate in a few characters.
std::string RateText(double v) {
  char text[32];
  // Steps are powers of 1000, for bytes too: 1536 gives "1.5 k". The largest unit is tried first,
  // as a value above 1e9 passes the later tests as well.
  if (v >= 1e9) std::snprintf(text, sizeof text, "%.1f G", v / 1e9);
  else if (v >= 1e6) std::snprintf(text, sizeof text, "%.1f M", v / 1e6);
  else if (v >= 1e3) std::snprintf(text, sizeof text, "%.1f k", v / 1e3);
  else std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

// One chart: a line over the last hour (kPoints intervals wide), scaled to its largest
// value, with that value and the latest written beside it.
std::string Chart(const char* id, const char* title, const char* unit, const std::vector<TrafficPoint>& points,
                  double TrafficPoint::*field) {
  constexpr int kWidth = 720, kHeight = 120;
  double top = 0;
  for (const TrafficPoint& p : points) top = std::max(top, p.*field);
  // The largest value is drawn 110 units high, leaving 10 free above it. SVG counts y downwards,
  // so the value is taken from kHeight below: the top lands at 10 and zero at 120. With no traffic
  // the scale is 0 and the line lies flat at the bottom.
  const double scale = top > 0 ? (kHeight - 10) / top : 0;
  std::string line, dot;
  // Lines the points up on the right, so that the newest has index kPoints and x = 720 however few
  // there are. The min keeps the unsigned subtraction from wrapping if more points come than fit.
  const std::size_t first = TrafficHistory::kPoints + 1 - std::min(points.size(), TrafficHistory::kPoints + 1);
  for (std::size_t i = 0; i < points.size(); ++i) {
    char xy[48];
    std::snprintf(xy, sizeof xy, "%s%zu,%.1f", i ? " " : "", (first + i) * kWidth / TrafficHistory::kPoints,
                  kHeight - points[i].*field * scale);
    line += xy;
    if (i + 1 == points.size()) {  // the latest point, seen also while it is the only one
      // The text closes the cx attribute and opens cy, and the string around it supplies the outer
      // quotes. A polyline of one point draws nothing, hence the circle.
      std::snprintf(xy, sizeof xy, "%zu\" cy=\"%.1f", (first + i) * kWidth / TrafficHistory::kPoints,
                    kHeight - points[i].*field * scale);
      dot = std::string("<circle cx=\"") + xy + "\" r=\"3\"/>";
    }
  }
  const double latest = points.empty() ? 0 : points.back().*field;
  return std::string("<figure><figcaption>") + title + ": <b>" + RateText(latest) + "</b> " + unit +
         " now, at most " + RateText(top) + " in the last hour</figcaption>\n<svg id=\"" + id +
         "\" class=\"chart\" viewBox=\"0 0 " + std::to_string(kWidth) + " " + std::to_string(kHeight) +
         "\" width=\"" + std::to_string(kWidth) + "\" height=\"" + std::to_string(kHeight) +
         "\" role=\"img\" aria-label=\"" + title + ", last hour\"><rect width=\"100%\" height=\"100%\" "
         "class=\"bg\"/><polyline points=\"" + line + "\"/>" + dot + "</svg></figure>\n";
}

// The state of a name as an operator reads it, and its class.
std::pair<std::string, const char*> NameState(const CertificateStatus* cert, std::chrono::system_clock::time_point now) {
  // The pointer may be null for a name without a status entry, so it is tested before each use.
  // Zero times mean not set.
  const bool held = cert && cert->notAfter.time_since_epoch().count() > 0;
  const bool nextKnown = cert && cert->nextRenewal.time_since_epoch().count() > 0;
  if (held) {
    std::string text = "serving";
    // Without a planned renewal the text assumes one 720 hours, 30 days, before expiry and says
    // "about": 40 days left read "renewal in about 10d 0h".
    const std::string when = nextKnown ? Until(cert->nextRenewal, now)
                                       : Until(cert->notAfter - std::chrono::hours(720), now);
    text += when == "due" ? "; renewal due" : nextKnown ? "; renewal in " + when : "; renewal in about " + when;
    // A failed renewal does not end the serving state; the certificate held is still in use, so
    // the class becomes warn and not bad.
    if (!cert->lastError.empty()) text += "; the last renewal failed: " + cert->lastError;
    return {text, cert->lastError.empty() ? "ok" : "warn"};
  }
  if (cert && !cert->lastError.empty()) {
    std::string text = "failed: " + cert->lastError;
    // With no time known, or one already past, the wording is that the next handshake tries again.
    const std::string when = nextKnown ? Until(cert->nextRenewal, now) : "due";
    text += when == "due" ? "; next attempt with the next handshake"
                          : "; next attempt with the first handshake in " + when;
    return {text, "bad"};
  }
  return {"no certificate yet: the first handshake for the name asks the authority", "wait"};
}

}  // namespace

// Builds the rows and lists first and joins them into the page at the end. Text from the snapshot
// passes through Html on its way in; numbers and fixed words do not need it.
std::string StatusPage(const MetricsSnapshot& s, const StatusPageView& view) {
  const ConnectionTotals& c = s.connections;
  std::string rows;
  // One page of the names that match: never a row per name of a large table.
  std::size_t matching = 0, first = view.page * kStatusPageRows;
  for (const std::string& name : s.names) {
    if (!view.filter.empty() && name.find(view.filter) == std::string::npos) continue;
    // Every match is counted, as PageLinks needs the total, but only one page is built. With 100
    // rows and page 1, the 101st match finds the count at 100, raises it to 101 and is shown; the
    // 201st raises it to 201 and is passed over.
    if (matching++ < first || matching > first + kStatusPageRows) continue;
    const CertificateStatus* cert = Find(s.certificates, name);
    const bool held = cert && cert->notAfter.time_since_epoch().count() > 0;
    auto [state, kind] = NameState(cert, s.now);
    std::string upstreams;
    // A name may have several upstreams, which the sort order puts side by side, so the range
    // covers them all. It is empty for a name without any, which gives an empty list.
    auto [from, to] = std::equal_range(s.upstreams.begin(), s.upstreams.end(), name, UpstreamNameLess{});
    for (auto it = from; it != to; ++it) {
      const UpstreamState& u = *it;
      upstreams += std::string("<li class=\"") + (u.up ? "ok" : "bad") + "\">" + Html(u.address) + " " +
                   (u.up ? "up" : "down") + " (" + std::to_string(u.connections) + " connections, " +
                   std::to_string(u.connectFailures) + " failed)</li>";
    }
    // The fields of cert are read only when held is true, which implies that the pointer is not
    // null.
    rows += "<tr><td>" + Html(name) + "</td><td class=\"" + kind + "\">" + Html(state) + "</td><td>" +
            (held ? Html(cert->issuer) : "none yet") + "</td><td>" + (held ? Html(cert->notAfterText) : "&mdash;") +
            "</td><td><ul>" + upstreams + "</ul></td></tr>\n";
  }
  std::string listeners;
  for (const std::string& l : s.listeners) listeners += (listeners.empty() ? "" : ", ") + Html(l);
  auto count = [](const char* what, std::uint64_t n) {
    return std::string("<tr><th>") + what + "</th><td>" + std::to_string(n) + "</td></tr>\n";
  };
  std::string protocols;
  ForEachProtocol(c, [&protocols](const char* version, const char* suite, std::uint64_t full,
                                  std::uint64_t resumed) {
    protocols += std::string("<tr><td>") + version + "</td><td>" + suite + "</td><td>" + std::to_string(full) +
                 "</td><td>" + std::to_string(resumed) + "</td></tr>\n";
  });
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>tolvex status</title>\n"
         "<meta name=\"viewport\" content=\"width=device-width\">\n"
         "<noscript><meta http-equiv=\"refresh\" content=\"5\"></noscript>\n"
         "<style>body{font:14px/1.4 sans-serif;margin:2em;color:#222}"
         "table{border-collapse:collapse;margin:1em 0}"
         "th,td{border:1px solid #ccc;padding:4px 8px;text-align:left;vertical-align:top}th{background:#f2f2f2}"
         "ul{margin:0;padding-left:1.2em}.ok{color:#070}.warn{color:#a60}.bad,.err{color:#a00}.wait{color:#555}"
         ".chart .bg{fill:#f8f8f8;stroke:#ccc}.chart polyline{fill:none;stroke:#36c;stroke-width:2}.chart circle{fill:#36c}"
         "figure{margin:1em 0}#summary span{margin-right:1.5em}</style></head><body>\n<main id=\"status\">\n"
         "<h1>tolvex <span id=\"version\">" TOLVEX_VERSION "</span></h1>\n<p id=\"summary\"><span>up " +
         UptimeText(s.uptime) + "</span><span>listening on " + (listeners.empty() ? "&mdash;" : listeners) +
         "</span><span>" + Html(s.tlsVersions) + "</span><span><b>" + std::to_string(c.active) +
         "</b> connections open</span></p>\n<h2>Names</h2>\n<table id=\"names\"><tr><th>Name</th><th>State</th>"
         "<th>Issuer</th><th>Expires</th><th>Upstreams</th></tr>\n" +
         rows + "</table>\n" + PageLinks(view, matching) + "<h2>Traffic</h2>\n" +
         Chart("chart-handshakes", "Handshakes", "per second", s.traffic, &TrafficPoint::handshakesPerSecond) +
         Chart("chart-bytes", "Relayed bytes", "bytes per second", s.traffic, &TrafficPoint::bytesPerSecond) +
         "<h2>Connections</h2>\n<table id=\"connections\">\n" + count("Open", c.active) +
         count("Accepted", c.accepted) + count("Relayed", c.relayed) +
         count("No hostname match", c.noHostnameMatch) + count("Upstream connect failed", c.upstreamFailed) +
         count("Handshake failed", c.handshakeFailed) + count("Over the per-client limit", c.overClientLimit) +
         count("Full handshakes", c.fullHandshakes) + count("Resumed handshakes", c.resumedHandshakes) +
         count("Bytes client to upstream", c.bytesFromClient) +
         count("Bytes upstream to client", c.bytesFromUpstream) +
         "</table>\n<h2>Handshakes by protocol</h2>\n<table id=\"protocols\"><tr><th>Version</th>"
         "<th>Suite</th><th>Full</th><th>Resumed</th></tr>\n" +
         protocols + "</table>\n</main>\n"
         // Every 5 s the page is fetched again and its content put in place of this one's.
         "<script>setInterval(async()=>{try{const r=await fetch(location.pathname,{cache:'no-store'});"
         "if(!r.ok)return;const d=new DOMParser().parseFromString(await r.text(),'text/html');"
         "const m=d.getElementById('status');if(m)document.getElementById('status').replaceWith(m);}catch(e){}},5000);"
         "</script>\n</body></html>\n";
}

// Gives a listening socket that the caller owns and has to close, or the first error met. An empty
// host means all interfaces: the null node together with AI_PASSIVE asks for the wildcard address.
Result<int> OpenMetricsListener(const std::string& address) {
  Result<HostPort> parts = SplitHostPort(address);
  if (!parts) return parts.error();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc =
      getaddrinfo(parts->host.empty() ? nullptr : parts->host.c_str(), parts->port.c_str(), &hints, &found);
  // getaddrinfo returns its own codes, which gai_strerror explains; strerror would not fit them.
  if (rc != 0) return Error(gai_strerror(rc));
  Error first;
  // An address may resolve to several entries, IPv6 and IPv4 alike. The first one that can be
  // bound and listened on is used and the others are not opened, so there is one socket at most.
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      if (!first) first = SystemError("socket");
      continue;
    }
    int on = 1;
    // Has to be set before bind. It lets a restarted server take the port while connections of the
    // previous run are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 16) == 0) {
      freeaddrinfo(found);
      return fd;
    }
    // Recorded before the close below, which may change errno. Later failures do not replace the
    // first one.
    if (!first) first = SystemError("bind");
    ::close(fd);
  }
  freeaddrinfo(found);
  return first ? first : Error("no address");
}

// Does not return, so it needs a thread of its own. The snapshot function runs on that thread and
// has to do its own locking for state that other threads change.
void RunMetricsServer(int listener, std::function<MetricsSnapshot()> snapshot) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call is repeated at once. Other errors wait 0.1 seconds, because one that
      // lasts would otherwise keep the loop spinning.
      if (errno != EINTR) ::usleep(100'000);  // no descriptors left: try again shortly
      continue;
    }
    // A slow or silent client holds up only other scrapes, and only this long.
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    // Set before the first read. A recv or send that runs out of time returns -1, which ends the
    // loops in ReadRequest and SendAll, and the connection is then closed.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    Answer(fd, snapshot);
    ::close(fd);
  }
}

}  // namespace tolvex
