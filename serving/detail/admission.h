// Which connections are accepted: at most a number open at once in the process
// (--max-connections; the next accept waits, leaving new connections in the kernel's
// backlog), and at most a number open at once from one client address
// (--max-connections-per-client; more are closed at accept, counted and logged at most
// once a minute per address). Shared by every accept loop.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "serving/detail/socket_address.h"

namespace tolvex {

class Admission {
 public:
  // 0 for no limit.
  Admission(std::size_t maxConnections, std::size_t maxPerClient);

  // Whether an accept loop may accept now: false at the limit. Asked before each
  // accept, so that each loop's listening socket (the kernel spreads new connections
  // over them) is accepted from while the process is below the limit; the loops
  // accepting at once may pass it by one connection each.
  bool MayAccept() const;
  // An accepted connection; Release when it has ended.
  void Opened();
  void Release();

  // Whether the accepted client may have one more connection; false when it is over
  // its limit (counted, and logged at most once a minute per address). Each true is
  // followed by one ClientClosed.
  // The port of client plays no part.
  bool AdmitClient(const SocketAddress& client);
  void ClientClosed(const SocketAddress& client);

  std::uint64_t RefusedPerClient() const { return refused_.load(std::memory_order_relaxed); }

 private:
  using Key = std::array<unsigned char, 16>;  // the IPv6 form (IPv4 mapped)
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };

  const std::size_t max_, maxPerClient_;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::mutex mutex_;  // guards the two tables, never held across I/O
  std::unordered_map<Key, std::size_t, KeyHash> perClient_;
  std::unordered_map<Key, std::chrono::steady_clock::time_point, KeyHash> lastLogged_;
};

// The default of --max-connections: what the descriptor limit allows, two descriptors
// a connection, with kReservedDescriptors kept for the cache, the store, the CA client,
// the listeners and the logs.
inline constexpr std::size_t kReservedDescriptors = 256;
std::size_t DefaultMaxConnections();

}  // namespace tolvex
