// The byte relay between a client and its upstream: two copy tasks on the
// connection's event loop, written over any stream with WaitReadable, ReadSome, WriteAll,
// ShutdownWrite and Abort (the TLS connection, or a plain TCP socket through TcpStream).
#pragma once

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "serving/detail/async.h"
#include "serving/detail/net.h"
#include "serving/detail/tls_connection.h"
#include "serving/serving.h"

namespace tolvex {

// The size of a relay buffer, and so the most one read moves.
inline constexpr std::size_t kRelayBufferSize = 32768;

// Relay buffers of one event-loop thread: a direction takes one once its source has
// input and gives it back before it waits for more (see CopyStream), so a connection
// that waits holds none. A few given-back buffers are kept for the next taker; the rest
// are freed, so the memory of a burst goes back when it is over.
class RelayBuffer {
 public:
  RelayBuffer() = default;
  ~RelayBuffer() { GiveBack(); }
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;

  bool held() const { return bytes_ != nullptr; }
  void Take() {
    if (held()) return;
    ++HeldCount();
    std::vector<std::unique_ptr<std::byte[]>>& free = FreeList();
    if (free.empty()) {
      bytes_ = std::make_unique_for_overwrite<std::byte[]>(kRelayBufferSize);
    } else {
      bytes_ = std::move(free.back());
      free.pop_back();
    }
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
  std::span<std::byte> span() { return {bytes_.get(), kRelayBufferSize}; }

  // The buffers held on this thread now.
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

// A plain TCP socket with the stream operations of TlsConnection. Holds a reference.
class TcpStream {
 public:
  explicit TcpStream(Socket& socket)
      : socket_(socket), inbox_(std::make_unique_for_overwrite<std::byte[]>(kInboxSize)) {}

  // Returns once a read would find input, the end of the stream or an error (the read
  // reports which); an error only when aborted or the wait failed. The wait is a read of
  // the event loop into a few bytes of the stream's own: one system call when input
  // comes, none to start waiting, and no relay buffer held meanwhile.
  asio::awaitable<Error> WaitReadable();

  // What WaitReadable read, then what the socket holds now, without waiting: none when
  // it holds nothing (the caller waits again). The end of the stream or a failure comes
  // with the last bytes before it.
  asio::awaitable<ReadResult> ReadSome(std::span<std::byte> buffer);

  asio::awaitable<Error> WriteAll(std::span<const std::byte> data);

  // Ends this side's stream with a FIN; reading goes on.
  asio::awaitable<Error> ShutdownWrite();

  // Fails the read and the write in progress at once, and every later one.
  void Abort();

 private:
  // What WaitReadable reads at most: an answer of a few hundred bytes arrives whole.
  static constexpr std::size_t kInboxSize = 512;

  Socket& socket_;
  bool aborted_ = false;
  // Bytes read by WaitReadable, on the heap: GCC 12 gives a false mismatched-new-delete
  // warning for a coroutine frame holding the array itself.
  std::unique_ptr<std::byte[]> inbox_;
  std::size_t inboxBegin_ = 0;
  std::size_t inboxEnd_ = 0;
  bool mayHoldMore_ = false;  // the last read filled what it was given
  bool ended_ = false;        // the end of the stream has been read
  Error failure_;             // a failed read, reported after the bytes before it
};

// Copies from one stream to the other. The bytes of a read are written out in full
// before the read's end of stream or error is acted on. A clean end of the source is
// passed on (to.ShutdownWrite()) and gives true; a failed read, write or shutdown
// gives false. lastMoved is set each time bytes arrive; moved, when given, counts them
// (written by this thread alone), and so does mine, the connection's own count. A relay
// buffer is held while reads fill it (a stream in full flow reads on at once); a shorter
// read, or the end, gives it back before the next wait.
template <class Source, class Destination>
asio::awaitable<bool> CopyStream(Source& from, Destination& to,
                                 std::chrono::steady_clock::time_point& lastMoved,
                                 std::atomic<std::uint64_t>* moved = nullptr, std::uint64_t* mine = nullptr) {
  RelayBuffer buffer;
  for (;;) {
    if (!buffer.held()) {
      if (Error waited = co_await from.WaitReadable()) co_return false;
      buffer.Take();
    }
    ReadResult read = co_await from.ReadSome(buffer.span());
    if (read.n > 0) {
      lastMoved = std::chrono::steady_clock::now();
      if (moved) moved->store(moved->load(std::memory_order_relaxed) + read.n, std::memory_order_relaxed);
      if (mine) *mine += read.n;
      Error written = co_await to.WriteAll(buffer.span().first(read.n));
      if (written) co_return false;
    }
    if (read.error) co_return false;
    if (read.eof) {
      buffer.GiveBack();
      co_return !(co_await to.ShutdownWrite());
    }
    if (read.n < kRelayBufferSize) buffer.GiveBack();
  }
}

// How a relay ended and what it moved, for the access log: the clean end of the side
// that ended first, a limit that ran out, or a direction that failed (a reset, a broken
// connection, a cut at stop).
struct RelayReport {
  enum class End { kClientClose, kUpstreamClose, kIdleTimeout, kHalfCloseTimeout, kReset };
  End end = End::kReset;
  std::uint64_t fromClient = 0, fromUpstream = 0;
};

// Runs both directions side by side on the calling coroutine's executor, upstream to
// client started first, and returns once both have ended: true when both ended cleanly,
// each end passed on to the other side. A failed direction, or a limit of limits that
// runs out, aborts both streams at once and gives false. Neither connection is closed
// here. The executor must run on one thread: the state below is shared without a lock.
// The bytes each way are counted into fromClient and fromUpstream when given; report,
// when given, gets the connection's own counts and how it ended.
template <class Client, class Upstream>
asio::awaitable<bool> Relay(Client& client, Upstream& upstream, RelayLimits limits = {},
                            std::atomic<std::uint64_t>* fromClient = nullptr,
                            std::atomic<std::uint64_t>* fromUpstream = nullptr, RelayReport* report = nullptr) {
  using Clock = std::chrono::steady_clock;
  using End = RelayReport::End;
  auto executor = co_await asio::this_coro::executor;
  Timer watch(executor);
  RelayReport local;
  RelayReport& r = report ? *report : local;
  bool endKnown = false;  // r.end says how it ended
  int running = 2;
  bool aborted = false;
  Clock::time_point lastMoved = Clock::now();
  auto abort = [&] {
    if (aborted) return;
    aborted = true;
    client.Abort();
    upstream.Abort();
  };
  auto ended = [&](std::exception_ptr thrown, bool passedOn, End cleanEnd) {
    if (thrown) LogInternalError("relay", thrown);
    --running;
    if (!endKnown) {
      endKnown = true;
      r.end = thrown || !passedOn ? End::kReset : cleanEnd;
    }
    if (thrown || !passedOn) abort();
    // Once one direction is over the limit changes (or, at the end, the wait does).
    lastMoved = std::max(lastMoved, Clock::now());
    watch.cancel();
  };
  asio::co_spawn(executor, CopyStream(upstream, client, lastMoved, fromUpstream, &r.fromUpstream),
                 [&](std::exception_ptr t, bool passedOn) { ended(t, passedOn, End::kUpstreamClose); });
  asio::co_spawn(executor, CopyStream(client, upstream, lastMoved, fromClient, &r.fromClient),
                 [&](std::exception_ptr t, bool passedOn) { ended(t, passedOn, End::kClientClose); });
  while (running > 0) {
    Clock::duration limit = aborted ? Clock::duration::zero() : running == 2 ? limits.idle : limits.halfClose;
    if (limit > Clock::duration::zero()) {
      if (Clock::now() - lastMoved >= limit) {
        r.end = running == 2 ? End::kIdleTimeout : End::kHalfCloseTimeout;
        endKnown = true;
        abort();
        continue;
      }
      watch.expires_at(lastMoved + limit);
    } else {
      watch.expires_at(Clock::time_point::max());
    }
    co_await watch.async_wait();
  }
  co_return !aborted;
}

}  // namespace tolvex
