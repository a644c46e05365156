// The serving subsystem: the TLS listeners, each connection's handshake, its routing by
// server name and the relay to the upstream; and the diagnostic log.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string>
#include <vector>

#include "serving/host_table.h"
#include "base/log.h"
#include "serving/net.h"
#include "serving/relay.h"
#include "serving/service_manager.h"
#include "serving/tls_connection.h"
#include "serving/tls_context.h"

namespace tolvex {

// Starts the event loops and one listener per address, in list order, then one per
// socket handed over by socket activation; tells the service manager it is ready once
// all of them are listening, and blocks for good. A listener that cannot listen ends
// the process with status 1.
[[noreturn]] void Serve(const std::vector<std::string>& bindAddrs,
                        const std::vector<ActivatedSocket>& activated, const HostTable& pairs,
                        const TlsContext& tls, RelayLimits limits);

// One accepted client connection, on the event loop of its socket: the handshake, the
// routing by server name, the upstream connect and the relay under limits; then the
// upstream and the client connection are closed, in that order. peer is the client's
// TCP address. Both sockets get TCP keep-alive. A relay that ended cleanly closes the
// upstream with a FIN; one that was aborted closes it with a reset and the client
// without close_notify, so that neither peer takes a cut-off stream for a whole one.
asio::awaitable<void> HandleConnection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer,
                                       const TlsContext& tls, const HostTable& pairs, RelayLimits limits);

// The number of event loops: the CPUs in the process's affinity mask (at least one).
unsigned EventLoopCount();

// (PeerAddressText, the client's address text, is declared in serving/net.h.)

}  // namespace tolvex
