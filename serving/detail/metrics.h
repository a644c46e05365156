// The metrics listener: Prometheus text on /metrics and a status page on /, served over
// plain HTTP by a thread of its own, never by the TLS event loops.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "certificates/certificate_status.h"

namespace tolvex {

// The connection counters of all loops, summed.
struct ConnectionTotals {
  std::uint64_t accepted = 0, active = 0, handshakeFailed = 0, fullHandshakes = 0, resumedHandshakes = 0,
                noHostnameMatch = 0, upstreamFailed = 0, relayed = 0, bytesFromClient = 0,
                bytesFromUpstream = 0, overClientLimit = 0;
};

// One upstream of a served name, as the connections have found it.
struct UpstreamState {
  std::string name, address;
  std::uint64_t connections = 0, connectFailures = 0;
  bool up = true;
};

// Everything one scrape or page shows.
struct MetricsSnapshot {
  ConnectionTotals connections;
  std::vector<UpstreamState> upstreams;         // by name, then in the order given
  std::uint64_t accessLinesWritten = 0, accessLinesDropped = 0;
  std::vector<std::string> names;               // the served names, sorted
  std::vector<CertificateStatus> certificates;  // sorted by name
  std::chrono::system_clock::time_point now;
};

// The Prometheus text exposition format (version 0.0.4).
std::string PrometheusText(const MetricsSnapshot& snapshot);
// One self-contained HTML page: each served name with its certificate's issuer, expiry,
// time to renewal and last error, and the connection counts.
std::string StatusPage(const MetricsSnapshot& snapshot);

// A listening socket on HOST:PORT for the metrics (blocking, close-on-exec).
Result<int> OpenMetricsListener(const std::string& address);
// Answers HTTP requests on listener for good, one at a time, each client given a few
// seconds; takes a snapshot per request. Runs on a thread of its own.
[[noreturn]] void RunMetricsServer(int listener, std::function<MetricsSnapshot()> snapshot);

}  // namespace tolvex
