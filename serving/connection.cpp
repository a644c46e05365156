#include "serving/detail/connection.h"

#include <asio/ip/tcp.hpp>
#include <cstddef>

#include "base/log.h"
#include "serving/detail/listener.h"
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

// The whole time a connection to a list of upstreams may take to find one that accepts.
constexpr std::chrono::seconds kUpstreamConnectBudget{10};

// A connection to one of name's upstreams. One upstream is connected to as it always
// was: every connection tries it, with the system's own connect timeout. A list goes
// round robin over the upstreams that are up; a connect that fails or takes longer than
// its share of the budget moves on to the next, so the client sees one connection. An
// upstream that failed is down for downTime (a log line), then one connection tries it
// again; its first success brings it back (another line). used is the upstream connected
// to, or the last one tried.
asio::awaitable<Result<Socket>> ConnectToUpstreams(const UpstreamGroup& group, const std::string& name,
                                                   std::chrono::milliseconds downTime, const Upstream*& used) {
  if (group.size() == 1) {
    Upstream& only = group[0];
    used = &only;
    Result<Socket> socket = co_await ConnectUpstream(only.address());
    if (socket) only.Connected();
    else only.Failed(std::chrono::steady_clock::now(), downTime);
    co_return socket;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + kUpstreamConnectBudget;
  const std::size_t first = group.NextTurn();
  Error last;
  for (std::size_t k = 0; k < group.size(); ++k) {
    Upstream& upstream = group[(first + k) % group.size()];
    Clock::time_point now = Clock::now();
    if (now >= end) break;
    if (!upstream.TakeTurn(now, downTime)) continue;
    used = &upstream;
    Result<Socket> socket = co_await ConnectUpstream(upstream.address(), (end - now) / (group.size() - k));
    if (socket) {
      if (upstream.Connected())
        Log(FormatMessage("upstream '%s' of %s up again", {upstream.address(), name}));
      co_return socket;
    }
    if (upstream.Failed(Clock::now(), downTime))
      Log(FormatMessage("upstream '%s' of %s down for %s: %s",
                        {upstream.address(), name, DurationText(downTime), socket.error().text()}));
    last = socket.error();
  }
  co_return last ? last : Error("every upstream is down");
}

}  // namespace

asio::awaitable<void> HandleConnection(Socket socket, asio::ip::tcp::endpoint peer,
                                       const TlsContext& tls, const HostTable& pairs, RelayLimits limits) {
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
  // The authority's tls-alpn-01 check ends with the handshake.
  if (client.AnsweredValidation()) co_return;

  auto entry = pairs.find(LowerCaseName(client.ServerName()));
  if (entry == pairs.end()) {
    ConnectionCounters::Add(counters.noHostnameMatch);
    Log(FormatMessage("%s: no hostname match", {PeerAddressText(peer)}));
    co_return;
  }
  const UpstreamGroup& upstreams = *entry->second;
  const Upstream* used = nullptr;
  Result<Socket> upstream = co_await ConnectToUpstreams(upstreams, entry->first, limits.upstreamDownTime, used);
  if (!upstream) {
    ConnectionCounters::Add(counters.upstreamFailed);
    Log(FormatMessage("%s: couldn't connect to upstream '%s': %s",
                      {PeerAddressText(peer), upstreams.text(), upstream.error().text()}));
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
