/*
 * Limits open connections in two ways, by a total and by a count per client address; a limit of 0
 * turns that check off. Opened is paired with Release, and an AdmitClient that returned true with
 * ClientClosed, or the counts drift.
 */
#include "serving/detail/admission.h"

#include <sys/resource.h>

#include <string>

#include "base/log.h"

namespace tolvex {

Admission::Admission(std::size_t maxConnections, std::size_t maxPerClient)
    : max_(maxConnections), maxPerClient_(maxPerClient) {}

// Only reads the count; the place is taken by Opened.
bool Admission::MayAccept() const { return max_ == 0 || open_.load(std::memory_order_relaxed) < max_; }

void Admission::Opened() {
  if (max_ != 0) open_.fetch_add(1, std::memory_order_relaxed);
}

void Admission::Release() {
  if (max_ != 0) open_.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t Admission::KeyHash::operator()(const Key& k) const noexcept {
  std::size_t h = 1469598103934665603ull;
  for (unsigned char c : k) h = (h ^ c) * 1099511628211ull;
  return h;
}

bool Admission::AdmitClient(const SocketAddress& client) {
  if (maxPerClient_ == 0) return true;
  const Key key = V6Bytes(client);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    // A new address starts at 0, below any limit that gets here, so a refusal never leaves an
    // empty entry behind.
    std::size_t& open = perClient_[key];
    if (open < maxPerClient_) {
      ++open;
      return true;
    }
    refused_.fetch_add(1, std::memory_order_relaxed);
    // One line a minute per address; the table of those times forgets addresses quiet
    // for a minute whenever it has grown large.
    if (lastLogged_.size() > 10000) {
      std::erase_if(lastLogged_, [&](const auto& entry) { return now - entry.second >= std::chrono::minutes(1); });
    }
    // Refusals at 0, 20 and 61 seconds log at 0 and 61; the one between returns silently and
    // leaves the stored time alone.
    auto [at, first] = lastLogged_.try_emplace(key, now);
    if (!first && now - at->second < std::chrono::minutes(1)) return false;
    at->second = now;
  }
  Log(FormatMessage("%s: over --max-connections-per-client %s: connections closed at accept (logged once a minute)",
                    {HostText(client), std::to_string(maxPerClient_)}));
  return false;
}

void Admission::ClientClosed(const SocketAddress& client) {
  if (maxPerClient_ == 0) return;
  std::lock_guard lock(mutex_);
  auto it = perClient_.find(V6Bytes(client));
  // Erasing at zero keeps the map to addresses with open connections.
  if (it != perClient_.end() && --it->second == 0) perClient_.erase(it);
}

std::size_t DefaultMaxConnections() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 0;
  const auto descriptors = static_cast<std::size_t>(lim.rlim_cur);
  // Halved because a relayed connection holds two sockets. The small branch adds 1 so that it
  // never yields 0, which would mean no limit: 40 descriptors there give 11.
  return descriptors > 2 * kReservedDescriptors ? (descriptors - kReservedDescriptors) / 2 : descriptors / 4 + 1;
}

}  // namespace tolvex
