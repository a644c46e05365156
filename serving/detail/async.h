// The I/O objects of the serving subsystem. Every asynchronous operation here is awaited
// and hands back its error code in a tuple instead of throwing it, so these types carry
// that as their default completion token: `auto [ec, n] = co_await socket.async_read_some(b);`.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <utility>

#include "base/log.h"

namespace tolvex {

using AwaitTuple = asio::experimental::as_tuple_t<asio::use_awaitable_t<>>;
using Socket = AwaitTuple::as_default_on_t<asio::ip::tcp::socket>;
using Acceptor = AwaitTuple::as_default_on_t<asio::ip::tcp::acceptor>;
using Resolver = AwaitTuple::as_default_on_t<asio::ip::tcp::resolver>;
using Timer = AwaitTuple::as_default_on_t<asio::steady_timer>;

// The completion handler of a task started with co_spawn: an exception that reached the
// top of the task is logged once as "WHERE: internal error: WHAT" and counted; the
// process goes on.
struct LogIfThrown {
  std::string where;
  void operator()(const std::exception_ptr& thrown) const {
    if (thrown) LogInternalError(where, thrown);
  }
};

}  // namespace tolvex
