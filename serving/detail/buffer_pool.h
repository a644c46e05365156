// Byte buffers of one event-loop thread, taken while bytes are in them and given back
// once they are out, so that a waiting connection holds none. A few given-back buffers
// of each size are kept for the next taker; the rest are freed, so that the memory of
// a burst goes back when it is over.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace tolvex {

template <std::size_t Size>
class PooledBuffer {
 public:
  static constexpr std::size_t kSize = Size;

  PooledBuffer() = default;
  ~PooledBuffer() { GiveBack(); }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  bool held() const { return bytes_ != nullptr; }
  void Take() {
    if (held()) return;
    std::vector<std::unique_ptr<std::byte[]>>& free = FreeList();
    if (free.empty()) {
      bytes_ = std::make_unique_for_overwrite<std::byte[]>(Size);
    } else {
      bytes_ = std::move(free.back());
      free.pop_back();
    }
    ++HeldCount();  // once it is held: an allocation that throws holds nothing
  }
  void GiveBack() {
    if (!held()) return;
    --HeldCount();
    std::vector<std::unique_ptr<std::byte[]>>& free = FreeList();
    if (free.size() < kKeptFree) {
      free.push_back(std::move(bytes_));
    } else {
      bytes_.reset();
    }
  }

  // The bytes; only while held.
  std::byte* data() { return bytes_.get(); }
  std::span<std::byte> span() { return {bytes_.get(), Size}; }

  // The buffers of this size held on this thread now.
  static std::size_t HeldOnThisThread() { return HeldCount(); }

 private:
  static constexpr std::size_t kKeptFree = 16;
  static std::vector<std::unique_ptr<std::byte[]>>& FreeList() {
    thread_local std::vector<std::unique_ptr<std::byte[]>> free;
    return free;
  }
  static std::size_t& HeldCount() {
    thread_local std::size_t held = 0;
    return held;
  }
  std::unique_ptr<std::byte[]> bytes_;
};

// The size of a relay buffer, and so the most one read moves.
inline constexpr std::size_t kRelayBufferSize = 32768;
using RelayBuffer = PooledBuffer<kRelayBufferSize>;

// What a TLS connection's records wait in until the socket takes them: two full
// records (a relay buffer's worth) with their framing.
inline constexpr std::size_t kOutboxSize = 34 * 1024;
using OutboxBuffer = PooledBuffer<kOutboxSize>;

}  // namespace tolvex
