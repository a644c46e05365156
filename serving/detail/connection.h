// One accepted client connection from its handshake to the end of its relay, as one
// object and one state machine on the event loop of its socket.
#pragma once

#include <string_view>

#include "serving/detail/admission.h"
#include "serving/detail/event_loop.h"
#include "serving/detail/file_descriptor.h"
#include "serving/detail/socket_address.h"
#include "serving/serving.h"

namespace tolvex {

// What the connections of one listener share; lives as long as they do.
struct ConnectionSetup {
  std::string_view listener;  // the listen address text, for the access log
  const TlsContext& tls;
  const LiveHostTable& hosts;
  RelayLimits limits;
  Admission* admission = nullptr;  // given back its places at the end; null for none
};

// Serves an accepted client on loop, the calling thread's: the handshake, the routing
// by server name, the upstream connect and the relay under limits; then the upstream
// and the client connection are closed, in that order. peer is the client's TCP
// address. Both sockets get TCP keep-alive (the client's from its listening socket). A
// relay that ended cleanly closes the upstream with a FIN; one that was aborted closes
// it with a reset and the client without close_notify, so that neither peer takes a
// cut-off stream for a whole one. With the access log on, the connection's line is
// handed to it at the end. The connection ends and frees itself.
void StartConnection(EventLoop& loop, FileDescriptor client, const SocketAddress& peer,
                     const ConnectionSetup& setup);

}  // namespace tolvex
