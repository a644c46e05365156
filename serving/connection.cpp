#include "serving/detail/connection.h"

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "base/log.h"
#include "serving/detail/net.h"
#include "serving/detail/relay.h"
#include "serving/detail/tls_connection.h"
#include "serving/detail/live_connections.h"
#include "serving/detail/proxy_header.h"

namespace tolvex {
namespace {

// Closes the client connection on every way out of the handler: with close_notify
// after a completed handshake, else just the TCP connection.
class CloseOnExit {
 public:
  explicit CloseOnExit(TlsConnection& connection) : connection_(connection) {}
  ~CloseOnExit() { connection_.Close(); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  TlsConnection& connection_;
};

// Counts the connections of this event loop's thread and releases the memory they
// freed when the loop's policy says so (see MemoryReleasePolicy).
class LiveOnLoop {
 public:
  LiveOnLoop() { policy_.Opened(); }
  ~LiveOnLoop() {
    if (policy_.Closed()) ReleaseFreeMemory();
  }
  LiveOnLoop(const LiveOnLoop&) = delete;
  LiveOnLoop& operator=(const LiveOnLoop&) = delete;

 private:
  static thread_local MemoryReleasePolicy policy_;
};
thread_local MemoryReleasePolicy LiveOnLoop::policy_;

}  // namespace

asio::awaitable<void> HandleConnection(Socket socket, asio::ip::tcp::endpoint peer,
                                       const TlsContext& tls, const LiveHostTable& hosts, RelayLimits limits) {
  LiveOnLoop counted;  // declared first: its end comes after the connection's memory is freed
  // No-delay and keep-alive came with the socket, from its listening socket.
  TlsConnection client(std::move(socket), tls);
  // Unregistered only after the close, so that a stop that sees no connection left
  // never ends the process before a close_notify has gone out.
  LiveConnection live(client);
  CloseOnExit closeClient(client);
  ConnectionCounters& counters = LiveConnections::CountersOfThisThread();
  ConnectionCounters::Add(counters.accepted);

  // A failed handshake is not logged: the client has its alert, and a log line per
  // scanner or probe would bury the lines that matter.
  if (co_await client.Handshake()) {
    ConnectionCounters::Add(counters.handshakeFailed);
    co_return;
  }
  ConnectionCounters::Add(client.Resumed() ? counters.resumedHandshakes : counters.fullHandshakes);
  ConnectionCounters::Add(counters.handshakesByProtocol[HandshakeSlot(
      client.NegotiatedVersion(), client.NegotiatedSuite(), client.Resumed())]);
  // The authority's tls-alpn-01 check ends with the handshake.
  if (client.AnsweredValidation()) co_return;

  // The table in force now; a reload after this point changes nothing for this connection.
  std::optional<std::string> routed;
  {
    std::shared_ptr<const HostTableVersion> table = hosts.Current();
    if (const std::string* upstream = table->Route(LowerCaseName(client.ServerName()))) routed = *upstream;
  }
  if (!routed) {
    ConnectionCounters::Add(counters.noHostnameMatch);
    Log(FormatMessage("%s: no hostname match", {PeerAddressText(peer)}));
    co_return;
  }
  const std::string& upstreamAddress = *routed;

  Result<Socket> upstream = co_await ConnectUpstream(upstreamAddress);
  if (!upstream) {
    ConnectionCounters::Add(counters.upstreamFailed);
    Log(FormatMessage("%s: couldn't connect to upstream '%s': %s",
                      {PeerAddressText(peer), upstreamAddress, upstream.error().text()}));
    co_return;
  }

  (void)EnableKeepAlive(*upstream);
  TcpStream upstreamStream(*upstream);
  live.SetUpstream(&upstreamStream);
  if (limits.proxyProtocol != 0) {
    asio::error_code ec;
    asio::ip::tcp::endpoint local = client.socket().local_endpoint(ec);
    const std::string header = ProxyHeader(limits.proxyProtocol, peer, local);
    if (ec || co_await upstreamStream.WriteAll(std::as_bytes(std::span(header)))) {
      asio::error_code ignored;
      upstream->close(ignored);
      co_return;
    }
  }
  ConnectionCounters::Add(counters.relayed);
  bool clean = co_await Relay(client, upstreamStream, limits, &counters.bytesFromClient, &counters.bytesFromUpstream);

  // The upstream first; the client when closeClient goes out of scope.
  asio::error_code ignored;
  if (!clean) upstream->set_option(asio::socket_base::linger(true, 0), ignored);
  upstream->close(ignored);
}

}  // namespace tolvex
