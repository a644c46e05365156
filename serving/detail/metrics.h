// The metrics listener: Prometheus text on /metrics and a status page on /, served over
// plain HTTP by a thread of its own, never by the TLS event loops.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "certificates/cert_manager.h"
#include "certificates/certificate_status.h"
#include "serving/detail/tls_hello.h"

namespace tolvex {

// Completed handshakes are also counted by protocol: one counter per TLS version (1.0
// to 1.3), cipher suite (SuiteSlot) and kind (full or resumed), at HandshakeSlot.
inline constexpr std::size_t kHandshakeSlots = 4 * kSuiteSlots * 2;
std::size_t HandshakeSlot(std::uint16_t version, std::uint16_t suite, bool resumed);

// The connection counters of all loops, summed.
struct ConnectionTotals {
  std::uint64_t accepted = 0, active = 0, handshakeFailed = 0, fullHandshakes = 0, resumedHandshakes = 0,
                noHostnameMatch = 0, upstreamFailed = 0, relayed = 0, bytesFromClient = 0,
                bytesFromUpstream = 0, overClientLimit = 0;
  std::array<std::uint64_t, kHandshakeSlots> handshakesByProtocol{};
};

// One upstream of a served name, as the connections have found it.
struct UpstreamState {
  std::string name, address;
  std::uint64_t connections = 0, connectFailures = 0;
  bool up = true;
};

// The traffic of one interval: handshakes (full and resumed) and relayed bytes (both
// ways) per second.
struct TrafficPoint {
  double handshakesPerSecond = 0, bytesPerSecond = 0;
};

// The last hour of traffic for the status page's chart: a sample of the totals every
// kInterval, kept in a ring of kPoints. Safe from any thread.
class TrafficHistory {
 public:
  static constexpr std::chrono::seconds kInterval{10};
  static constexpr std::size_t kPoints = 360;

  // The totals now; the first call only sets the start.
  void Sample(const ConnectionTotals& totals, std::chrono::steady_clock::time_point now);
  // The points, oldest first, and the one of the interval under way up to totals.
  std::vector<TrafficPoint> Points(const ConnectionTotals& totals, std::chrono::steady_clock::time_point now) const;

 private:
  static TrafficPoint Between(const ConnectionTotals& from, const ConnectionTotals& to, double seconds);
  mutable std::mutex mutex_;
  std::vector<TrafficPoint> ring_;  // up to kPoints, next_ is the oldest once full
  std::size_t next_ = 0;
  bool started_ = false;
  ConnectionTotals last_;
  std::chrono::steady_clock::time_point lastAt_;
};

// Everything one scrape or page shows.
struct MetricsSnapshot {
  ConnectionTotals connections;
  std::vector<UpstreamState> upstreams;         // by name, then in the order given
  std::uint64_t accessLinesWritten = 0, accessLinesDropped = 0;
  std::vector<std::string> names;               // the served names, sorted
  std::vector<CertificateStatus> certificates;  // sorted by name
  OrderQueueStatus orders;
  std::chrono::system_clock::time_point now;
  // Up to this many names, the certificate and upstream series are per name; above it
  // they are totals (and a histogram of the days to expiry), so that a scrape stays small.
  std::size_t perNameLimit = 1000;
  // For the status page.
  std::vector<std::string> listeners;           // the listen address texts
  std::string tlsVersions;                      // "TLS 1.0 to 1.2"
  std::chrono::seconds uptime{0};
  std::vector<TrafficPoint> traffic;            // the last hour, oldest first
};

// What the status page shows of the names: those whose name holds filter (all for an
// empty one), a page of kStatusPageRows at a time. Read from "/?name=...&page=N".
inline constexpr std::size_t kStatusPageRows = 100;
struct StatusPageView {
  std::string filter;
  std::size_t page = 0;  // from 0
};
StatusPageView StatusPageViewOf(std::string_view query);

// The Prometheus text exposition format (version 0.0.4).
std::string PrometheusText(const MetricsSnapshot& snapshot);
// One self-contained HTML page, the one an operator keeps open: version, uptime,
// listeners and TLS versions; each served name with its state (serving, no certificate
// yet, failed with the last error and the next attempt), certificate and upstreams; the
// connections now and a chart of the last hour's handshakes and bytes per second, drawn
// as inline SVG. Its own inline script fetches it again every 5 s and puts the new
// content in place; without scripts it reloads itself (and shows everything either way).
// Nothing is fetched from elsewhere. The names shown are view's page of them.
std::string StatusPage(const MetricsSnapshot& snapshot, const StatusPageView& view = {});

// A listening socket on HOST:PORT for the metrics (blocking, close-on-exec).
Result<int> OpenMetricsListener(const std::string& address);
// Answers HTTP requests on listener for good, one at a time, each client given a few
// seconds; takes a snapshot per request. Runs on a thread of its own.
[[noreturn]] void RunMetricsServer(int listener, std::function<MetricsSnapshot()> snapshot);

}  // namespace tolvex
