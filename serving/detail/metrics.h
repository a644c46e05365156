// The metrics listener: Prometheus text on /metrics and a status page on /, served over
// plain HTTP by a thread of its own, never by the TLS event loops.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
                bytesFromUpstream = 0;
  std::array<std::uint64_t, kHandshakeSlots> handshakesByProtocol{};
};

// Everything one scrape or page shows.
struct MetricsSnapshot {
  ConnectionTotals connections;
  std::vector<std::string> names;               // the served names, sorted
  std::vector<CertificateStatus> certificates;  // sorted by name
  OrderQueueStatus orders;
  std::chrono::system_clock::time_point now;
  // Up to this many names, the certificate series are per name; above it they are
  // totals and a histogram of the days to expiry, so that a scrape stays small.
  std::size_t perNameLimit = 1000;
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
// One self-contained HTML page: each served name with its certificate's issuer, expiry,
// time to renewal and last error, and the connection counts.
std::string StatusPage(const MetricsSnapshot& snapshot, const StatusPageView& view = {});

// A listening socket on HOST:PORT for the metrics (blocking, close-on-exec).
Result<int> OpenMetricsListener(const std::string& address);
// Answers HTTP requests on listener for good, one at a time, each client given a few
// seconds; takes a snapshot per request. Runs on a thread of its own.
[[noreturn]] void RunMetricsServer(int listener, std::function<MetricsSnapshot()> snapshot);

}  // namespace tolvex
