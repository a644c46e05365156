// The serving subsystem: the TLS listeners, each connection's handshake, its routing by
// server name and the relay to the upstream.
//   Serve        the listeners and event loops of the process
//   RelayLimits  how long a relayed connection may stay quiet, and its PROXY header
//   AcceptLimits how many connections may be open, in all and from one client
//   TlsContext   the TLS settings and the certificate callback (serving/tls_context.h)
//   HostTable, LiveHostTable  the served names and their upstreams, and the table in
//                force while reloads replace it (serving/host_table.h)
//   ParseUpstreams, UpstreamGroup  a name's upstreams and their state (serving/upstream.h)
//   StartAccessLog  the line per connection (serving/access_log.h)
//   ActivatedSocket, NotifyServiceManager  socket activation and readiness (serving/service_manager.h)
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "serving/host_table.h"
#include "serving/service_manager.h"
#include "serving/tls_context.h"

namespace tolvex {

// How long a relayed connection may go without a byte moving. Zero means no limit.
struct RelayLimits {
  // Once one direction has ended, the other may go this long without a byte; then both close.
  std::chrono::steady_clock::duration halfClose = std::chrono::seconds(60);
  // While both directions run, the connection may go this long without a byte either way.
  std::chrono::steady_clock::duration idle = std::chrono::steady_clock::duration::zero();
  // The PROXY protocol header sent to the upstream before the relayed bytes: version 1
  // or 2, 0 for none. (Not a limit, but set where the limits are.)
  int proxyProtocol = 0;
  // How long an upstream of a list stays down after a failed connect before one
  // connection tries it again.
  std::chrono::milliseconds upstreamDownTime = std::chrono::seconds(10);
};

// The most connections open at once (0: what the descriptor limit allows), and from one
// client address (0: no limit).
struct AcceptLimits {
  std::size_t maxConnections = 0;
  std::size_t maxConnectionsPerClient = 0;
};

// Starts the event loops (threads of them, 0 for one per CPU in the process's affinity
// mask; while they are no more than those CPUs, each is pinned to one of its own) and
// one listener per address and loop, in list order, then one per socket handed over by
// socket activation; tells the service manager it is ready once
// all of them are listening, and serves until SIGTERM (which must be blocked in every
// thread). A listener that cannot listen ends the process with status 1. SIGTERM
// closes the listeners, lets open connections finish for up to drainTimeout, cuts the
// rest and ends the process with status 0. Connections are accepted under accept's
// limits. A metricsAddress (empty for none) is
// listened on before the notice, by a thread of its own: a failure to listen is fatal.
// Its certificate series are per name up to metricsPerNameLimit names, totals above.
[[noreturn]] void Serve(const std::vector<std::string>& bindAddrs,
                        const std::vector<ActivatedSocket>& activated, const LiveHostTable& hosts,
                        const TlsContext& tls, RelayLimits limits, AcceptLimits accept, unsigned threads,
                        std::chrono::milliseconds drainTimeout, const std::string& metricsAddress,
                        std::size_t metricsPerNameLimit);

}  // namespace tolvex
