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
#include <chrono>
#include <atomic>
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
// input and gives it back once the bytes are written, so a connection that waits holds
// none. A few given-back buffers are kept for the next taker; the rest are freed, so
// the memory of a burst goes back when it is over.
class RelayBuffer {
 public:
  RelayBuffer() {
    std::vector<std::unique_ptr<std::byte[]>>& free = FreeList();
    if (free.empty()) {
      bytes_ = std::make_unique_for_overwrite<std::byte[]>(kRelayBufferSize);
    } else {
      bytes_ = std::move(free.back());
      free.pop_back();
    }
  }
  ~RelayBuffer() {
    std::vector<std::unique_ptr<std::byte[]>>& free = FreeList();
    if (free.size() < kKeptFree) free.push_back(std::move(bytes_));
  }
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;

  std::span<std::byte> span() { return {bytes_.get(), kRelayBufferSize}; }

 private:
  static constexpr std::size_t kKeptFree = 16;
  static std::vector<std::unique_ptr<std::byte[]>>& FreeList() {
    thread_local std::vector<std::unique_ptr<std::byte[]>> free;
    return free;
  }
  std::unique_ptr<std::byte[]> bytes_;
};

// A plain TCP socket with the stream operations of TlsConnection. Holds a reference.
class TcpStream {
 public:
  explicit TcpStream(Socket& socket) : socket_(socket) {}

  // Returns once a read would find input, the end of the stream or an error (the read
  // reports which); an error only when aborted or the wait failed.
  asio::awaitable<Error> WaitReadable() {
    if (aborted_) co_return Error("connection aborted");
    if (!NothingToRead(socket_.native_handle())) co_return Error();
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read);
    if (aborted_) co_return Error("connection aborted");
    if (ec) co_return Error(ec.message());
    co_return Error();
  }

  asio::awaitable<ReadResult> ReadSome(std::span<std::byte> buffer) {
    if (aborted_) co_return ReadResult{.error = Error("connection aborted")};
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()));
    ReadResult result{.n = n};
    if (aborted_) {
      result.error = Error("connection aborted");
    } else if (ec == asio::error::eof) {
      result.eof = true;
    } else if (ec) {
      result.error = Error(ec.message());
    }
    co_return result;
  }

  asio::awaitable<Error> WriteAll(std::span<const std::byte> data) {
    if (aborted_) co_return Error("connection aborted");
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()));
    if (aborted_) co_return Error("connection aborted");
    if (ec) co_return Error(ec.message());
    co_return Error();
  }

  // Ends this side's stream with a FIN; reading goes on.
  asio::awaitable<Error> ShutdownWrite() {
    if (aborted_) co_return Error("connection aborted");
    asio::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return Error(ec.message());
    co_return Error();
  }

  // Fails the read and the write in progress at once, and every later one.
  void Abort() {
    aborted_ = true;
    asio::error_code ignored;
    socket_.cancel(ignored);
  }

 private:
  Socket& socket_;
  bool aborted_ = false;
};

// Copies from one stream to the other. The bytes of a read are written out in full
// before the read's end of stream or error is acted on. A clean end of the source is
// passed on (to.ShutdownWrite()) and gives true; a failed read, write or shutdown
// gives false. lastMoved is set each time bytes arrive; moved, when given, counts them
// (written by this thread alone).
template <class Source, class Destination>
asio::awaitable<bool> CopyStream(Source& from, Destination& to,
                                 std::chrono::steady_clock::time_point& lastMoved,
                                 std::atomic<std::uint64_t>* moved = nullptr) {
  for (;;) {
    if (Error waited = co_await from.WaitReadable()) co_return false;
    RelayBuffer buffer;  // only while there is input to move
    ReadResult read = co_await from.ReadSome(buffer.span());
    if (read.n > 0) {
      lastMoved = std::chrono::steady_clock::now();
      if (moved) moved->store(moved->load(std::memory_order_relaxed) + read.n, std::memory_order_relaxed);
      Error written = co_await to.WriteAll(buffer.span().first(read.n));
      if (written) co_return false;
    }
    if (read.error) co_return false;
    if (read.eof) co_return !(co_await to.ShutdownWrite());
  }
}

// Runs both directions side by side on the calling coroutine's executor, upstream to
// client started first, and returns once both have ended: true when both ended cleanly,
// each end passed on to the other side. A failed direction, or a limit of limits that
// runs out, aborts both streams at once and gives false. Neither connection is closed
// here. The executor must run on one thread: the state below is shared without a lock.
// The bytes each way are counted into fromClient and fromUpstream when given.
template <class Client, class Upstream>
asio::awaitable<bool> Relay(Client& client, Upstream& upstream, RelayLimits limits = {},
                            std::atomic<std::uint64_t>* fromClient = nullptr,
                            std::atomic<std::uint64_t>* fromUpstream = nullptr) {
  using Clock = std::chrono::steady_clock;
  auto executor = co_await asio::this_coro::executor;
  Timer watch(executor);
  int running = 2;
  bool aborted = false;
  Clock::time_point lastMoved = Clock::now();
  auto abort = [&] {
    if (aborted) return;
    aborted = true;
    client.Abort();
    upstream.Abort();
  };
  auto ended = [&](std::exception_ptr thrown, bool passedOn) {
    if (thrown) LogInternalError("relay", thrown);
    --running;
    if (thrown || !passedOn) abort();
    // Once one direction is over the limit changes (or, at the end, the wait does).
    lastMoved = std::max(lastMoved, Clock::now());
    watch.cancel();
  };
  asio::co_spawn(executor, CopyStream(upstream, client, lastMoved, fromUpstream), ended);
  asio::co_spawn(executor, CopyStream(client, upstream, lastMoved, fromClient), ended);
  while (running > 0) {
    Clock::duration limit = aborted ? Clock::duration::zero() : running == 2 ? limits.idle : limits.halfClose;
    if (limit > Clock::duration::zero()) {
      if (Clock::now() - lastMoved >= limit) {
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
