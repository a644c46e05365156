// One accepted client connection from its handshake to the end of its relay.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string_view>

#include "serving/detail/async.h"
#include "serving/serving.h"

namespace tolvex {

// One accepted client connection, on the event loop of its socket: the handshake, the
// routing by server name, the upstream connect and the relay under limits; then the
// upstream and the client connection are closed, in that order. peer is the client's
// TCP address. Both sockets get TCP keep-alive. A relay that ended cleanly closes the
// upstream with a FIN; one that was aborted closes it with a reset and the client
// without close_notify, so that neither peer takes a cut-off stream for a whole one.
// With the access log on, the connection's line is handed to it at the end; listener
// (the listen address text) must outlive the connection.
asio::awaitable<void> HandleConnection(Socket socket, asio::ip::tcp::endpoint peer, std::string_view listener,
                                       const TlsContext& tls, const LiveHostTable& hosts, RelayLimits limits);

}  // namespace tolvex
