/*
 * Tracks whether each upstream is up or down in one atomic, downUntil_, and builds a group from
 * its text. Failed moves the value from 0 to an end time, TakeTurn pushes that time on for the one
 * caller it lets try, and Connected sets it back to 0. There is no lock: when callers race to
 * change the state, the atomic exchange lets one of them win.
 */
#include "serving/upstream.h"

#include <set>

#include "serving/detail/net.h"

namespace tolvex {
namespace {

std::int64_t Nanoseconds(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// With until at 100 s and a downTime of 10 s, two callers at 101 s may both load 100: the first
// swaps in 111 and gets true, the second's exchange fails and it gets false.
bool Upstream::TakeTurn(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration downTime) {
  std::int64_t until = downUntil_.load(std::memory_order_relaxed);
  if (until == 0) return true;
  if (Nanoseconds(now) < until) return false;
  return downUntil_.compare_exchange_strong(until, Nanoseconds(now + downTime), std::memory_order_relaxed);
}

bool Upstream::Connected() {
  connections_.fetch_add(1, std::memory_order_relaxed);
  // Spares an upstream that is up the write of the exchange below.
  if (downUntil_.load(std::memory_order_relaxed) == 0) return false;
  return downUntil_.exchange(0, std::memory_order_relaxed) != 0;
}

bool Upstream::Failed(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration downTime) {
  failures_.fetch_add(1, std::memory_order_relaxed);
  std::int64_t up = 0;
  // Only 0 is replaced, so a failure while already down neither extends the down time nor returns
  // true.
  return downUntil_.compare_exchange_strong(up, Nanoseconds(now + downTime), std::memory_order_relaxed);
}

UpstreamGroup::UpstreamGroup(std::string text, std::vector<std::string> addresses) : text_(std::move(text)) {
  for (std::string& address : addresses) upstreams_.push_back(std::make_unique<Upstream>(std::move(address)));
}

Result<std::shared_ptr<UpstreamGroup>> ParseUpstreams(std::string_view text) {
  if (text.find(',') == std::string_view::npos)
    return std::make_shared<UpstreamGroup>(std::string(text), std::vector<std::string>{std::string(text)});
  std::vector<std::string> addresses;
  std::set<std::string_view> seen;
  for (std::string_view rest = text;;) {
    std::size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    if (addresses.size() == UpstreamGroup::kMaxUpstreams)
      return Error("more than " + std::to_string(UpstreamGroup::kMaxUpstreams) + " upstreams");
    // A trailing comma ends here too: "a:1," leaves an empty rest for the last round.
    if (entry.empty()) return Error("an empty upstream in the list");
    Result<HostPort> parts = SplitHostPort(entry);
    if (!parts) return Error("upstream '" + std::string(entry) + "': " + parts.error().text());
    if (parts->host.empty()) return Error("upstream '" + std::string(entry) + "': missing host");
    Result<std::uint16_t> port = LookupPort(parts->port);
    if (!port || *port == 0)
      return Error("upstream '" + std::string(entry) + "': " + (port ? "port 0" : port.error().text()));
    // Compared as text, so "a:80" and "a:http" count as two entries.
    if (!seen.insert(entry).second) return Error("upstream '" + std::string(entry) + "' given twice");
    addresses.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return std::make_shared<UpstreamGroup>(std::string(text), std::move(addresses));
}

}  // namespace tolvex
