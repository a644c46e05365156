// The upstreams of a served name: the one parser of a DNSNAME=UPSTREAM value
// ("HOST:PORT" or a list "UP1,UP2,..."), and what each upstream keeps across
// connections: whether it is up or down, and its counts. Shared by every event loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolvex {

class Upstream {
 public:
  explicit Upstream(std::string address) : address_(std::move(address)) {}
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  const std::string& address() const { return address_; }
  std::uint64_t Connections() const { return connections_.load(std::memory_order_relaxed); }
  std::uint64_t ConnectFailures() const { return failures_.load(std::memory_order_relaxed); }
  // Down from a failed connect until its down time has passed and a connection to it has
  // succeeded again.
  bool Down() const { return downUntil_.load(std::memory_order_relaxed) != 0; }

  // Whether a connection may try this upstream now: one that is up, or the one connection
  // that takes the trial of an upstream whose down time is over (the others see it down
  // for another downTime meanwhile).
  bool TakeTurn(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration downTime);
  // A connect that succeeded; true when the upstream was down until now.
  bool Connected();
  // A connect that failed; true when the upstream was up until now (it is down from now
  // for downTime).
  bool Failed(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration downTime);

 private:
  const std::string address_;
  std::atomic<std::uint64_t> connections_{0}, failures_{0};
  // When the down time ends, in steady-clock nanoseconds; 0 while up.
  std::atomic<std::int64_t> downUntil_{0};
};

// The upstreams of one name, in the order given, and the turn of the next connection.
class UpstreamGroup {
 public:
  // The most upstreams one name may have.
  static constexpr std::size_t kMaxUpstreams = 64;

  UpstreamGroup(std::string text, std::vector<std::string> addresses);
  const std::string& text() const { return text_; }  // the value as given
  std::size_t size() const { return upstreams_.size(); }
  Upstream& operator[](std::size_t i) const { return *upstreams_[i]; }
  // The index to start the next connection's round from (round robin).
  std::size_t NextTurn() const { return next_.fetch_add(1, std::memory_order_relaxed) % upstreams_.size(); }

 private:
  const std::string text_;
  std::vector<std::unique_ptr<Upstream>> upstreams_;
  mutable std::atomic<std::size_t> next_{0};
};

// The upstreams of a DNSNAME=UPSTREAM value. One address is taken as it is, as it always
// was (an address that cannot be connected to fails at connect). A list, comma-separated,
// has each entry checked: not empty, HOST:PORT with a host and a port of 1 to 65535 (or
// a service name), no entry twice, at most kMaxUpstreams entries; the error says which.
Result<std::shared_ptr<UpstreamGroup>> ParseUpstreams(std::string_view text);

}  // namespace tolvex
