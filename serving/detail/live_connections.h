// The connections and listeners of one event loop, kept so that a stop can close the
// listeners at once, count what is still open and cut what is left when the drain time
// is over. Everything but the count is touched only on the loop's own thread.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "serving/detail/metrics.h"

namespace tolvex {

class LiveConnections;

// What the connections of one loop have done, for the metrics. Written by the loop's
// thread alone (Add: no locked instruction), read by the metrics thread.
struct ConnectionCounters {
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> handshakeFailed{0};
  std::atomic<std::uint64_t> fullHandshakes{0};
  std::atomic<std::uint64_t> resumedHandshakes{0};
  std::atomic<std::uint64_t> noHostnameMatch{0};
  std::atomic<std::uint64_t> upstreamFailed{0};
  std::atomic<std::uint64_t> relayed{0};
  std::atomic<std::uint64_t> bytesFromClient{0};
  std::atomic<std::uint64_t> bytesFromUpstream{0};
  std::array<std::atomic<std::uint64_t>, kHandshakeSlots> handshakesByProtocol{};

  static void Add(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
};

// One connection from its accept to its end, registered with the loop it runs on (if
// that loop keeps a registry): a part of the connection's object, no allocation.
class LiveConnection {
 public:
  LiveConnection();
  LiveConnection(const LiveConnection&) = delete;
  LiveConnection& operator=(const LiveConnection&) = delete;

  // Ends the connection from this side now: close_notify where it can go out at once,
  // then both streams are aborted and the connection closes.
  virtual void Cut() = 0;

 protected:
  ~LiveConnection();

 private:
  friend class LiveConnections;
  LiveConnections* owner_ = nullptr;
  LiveConnection* prev_ = nullptr;
  LiveConnection* next_ = nullptr;
};

// A listening socket of one loop, closed at a stop.
class StoppableListener {
 public:
  virtual void Stop() = 0;

 protected:
  ~StoppableListener() = default;
};

// When the memory freed by one loop's finished connections goes back to the system:
// each time the loop's connections fall to half of their peak since the last release (a
// peak of at least kReleasePeak), and once more when such a burst has drained to none,
// so that the last connections of a burst are given back too. A loop that never holds
// many connections never pays for a release.
class MemoryReleasePolicy {
 public:
  static constexpr std::size_t kReleasePeak = 256;

  void Opened() { peak_ = std::max(peak_, ++live_); }
  // A connection has ended; true when the free memory is to be released now.
  bool Closed() {
    --live_;
    if (peak_ >= kReleasePeak && live_ <= peak_ / 2) {
      peak_ = live_;
      burst_ = true;
      return true;
    }
    if (live_ == 0 && burst_) {
      burst_ = false;
      return true;
    }
    return false;
  }

 private:
  std::size_t live_ = 0;
  std::size_t peak_ = 0;
  bool burst_ = false;  // a release happened since the loop last had no connection
};

// Hands malloc's free pages back to the system. Takes a few milliseconds after a large
// burst: called when the policy above says so.
void ReleaseFreeMemory();

class LiveConnections {
 public:
  // The registry of the calling thread's loop; null on a thread that keeps none.
  static LiveConnections* OfThisThread();
  // The counters of the calling thread's loop; a thread that keeps none counts into
  // counters of its own that nobody reads.
  static ConnectionCounters& CountersOfThisThread();

  ConnectionCounters counters;
  // Makes this registry the calling thread's (the loop's thread, once, at its start).
  void AttachToThisThread();

  // The listener accepts on this loop until StopAccepting.
  void AddListener(StoppableListener& listener) { listeners_.push_back(&listener); }
  // Closes every listener.
  void StopAccepting();
  // Cuts every connection (LiveConnection::Cut).
  void CutAll();

  // The connections open now; read from any thread.
  std::size_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  friend class LiveConnection;
  void Add(LiveConnection& c);
  void Remove(LiveConnection& c);

  std::vector<StoppableListener*> listeners_;
  LiveConnection* head_ = nullptr;
  std::atomic<std::size_t> count_{0};
};

}  // namespace tolvex
