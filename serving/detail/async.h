// The I/O objects of the serving subsystem. Every asynchronous operation here is awaited
// and hands back its error code in a tuple instead of throwing it, so these types carry
// that as their default completion token: `auto [ec, n] = co_await socket.async_read_some(b);`.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace tolvex {

using AwaitTuple = asio::experimental::as_tuple_t<asio::use_awaitable_t<>>;
using Socket = AwaitTuple::as_default_on_t<asio::ip::tcp::socket>;
using Acceptor = AwaitTuple::as_default_on_t<asio::ip::tcp::acceptor>;
using Resolver = AwaitTuple::as_default_on_t<asio::ip::tcp::resolver>;
using Timer = AwaitTuple::as_default_on_t<asio::steady_timer>;

}  // namespace tolvex
