// The serving subsystem: the TLS listeners, each connection's handshake, its routing by
// server name and the relay to the upstream; and the diagnostic log.
#pragma once

#include <string>
#include <vector>

#include "serving/host_table.h"
#include "serving/log.h"
#include "serving/tls_connection.h"
#include "serving/tls_context.h"

namespace tolvex {

// Starts the event loops and one listener per address, in list order, and blocks for
// good. A listener that cannot listen ends the process with status 1.
[[noreturn]] void Serve(const std::vector<std::string>& bindAddrs, const HostTable& pairs,
                        const TlsContext& tls);

// The client's address text: IP:port, IPv6 (and any zone) in brackets; an IPv4 client
// of a dual-stack listener as plain IPv4.
std::string PeerAddressText(const asio::ip::tcp::endpoint& peer);

}  // namespace tolvex
