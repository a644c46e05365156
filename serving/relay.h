// The byte relay between a client and its upstream: two copy tasks on the
// connection's event loop, written over any stream with ReadSome and WriteAll (the TLS
// connection, or a plain TCP socket through TcpStream).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <span>

#include "certificates/result.h"
#include "serving/tls_connection.h"

namespace tolvex {

// Each copy task's buffer, and so the most one read moves.
inline constexpr std::size_t kRelayBufferSize = 32768;

// A plain TCP socket with the stream operations of TlsConnection. Holds a reference.
class TcpStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket& socket) : socket_(socket) {}

  asio::awaitable<ReadResult> ReadSome(std::span<std::byte> buffer) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    ReadResult result{.n = n};
    if (ec == asio::error::eof) {
      result.eof = true;
    } else if (ec) {
      result.error = Error(ec.message());
    }
    co_return result;
  }

  asio::awaitable<Error> WriteAll(std::span<const std::byte> data) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return Error(ec.message());
    co_return Error();
  }

 private:
  asio::ip::tcp::socket& socket_;
};

// Copies from one stream to the other until the source ends or fails or a write fails.
// The bytes of a read are written out in full before the read's end of stream or error
// is acted on. The end is not passed on: the destination is neither shut down nor
// closed here.
template <class Source, class Destination>
asio::awaitable<void> CopyStream(Source& from, Destination& to) {
  // Taken when the task starts, given back when it ends.
  std::unique_ptr<std::byte[]> buffer = std::make_unique_for_overwrite<std::byte[]>(kRelayBufferSize);
  for (;;) {
    ReadResult read = co_await from.ReadSome(std::span<std::byte>(buffer.get(), kRelayBufferSize));
    if (read.n > 0) {
      Error written = co_await to.WriteAll(std::span<const std::byte>(buffer.get(), read.n));
      if (written) co_return;
    }
    if (read.eof || read.error) co_return;
  }
}

// Runs both directions side by side on the calling coroutine's executor, upstream to
// client started first, and returns once both have ended. Neither connection is
// closed here. The executor must run on one thread: the count of running tasks is
// shared without a lock.
template <class Client, class Upstream>
asio::awaitable<void> Relay(Client& client, Upstream& upstream) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer bothEnded(executor, asio::steady_timer::time_point::max());
  int running = 2;
  auto ended = [&](std::exception_ptr) {
    if (--running == 0) bothEnded.cancel();
  };
  asio::co_spawn(executor, CopyStream(upstream, client), ended);
  asio::co_spawn(executor, CopyStream(client, upstream), ended);
  while (running > 0) co_await bothEnded.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace tolvex
