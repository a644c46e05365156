#include "serving/detail/connection.h"

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "base/log.h"
#include "serving/detail/access_log.h"
#include "serving/detail/net.h"
#include "serving/detail/relay.h"
#include "serving/detail/tls_connection.h"
#include "serving/detail/upstream_connect.h"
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

// The connection's access log line, handed to the log when the handler ends, however it
// ends; the handler sets how it ended and what the relay moved as it goes. Nothing is
// done while the access log is off.
class AccessEntry {
 public:
  AccessEntry(const TlsConnection& client, const asio::ip::tcp::endpoint& peer, std::string_view listener)
      : client_(client), on_(AccessLogOn()) {
    if (!on_) return;
    started_ = std::chrono::steady_clock::now();
    record.client = &peer;
    record.listener = listener;
  }
  ~AccessEntry() {
    if (!on_) return;
    record.end = std::chrono::system_clock::now();
    record.duration = std::chrono::steady_clock::now() - started_;
    record.serverName = client_.ServerName();
    if (client_.HandshakeComplete()) {
      record.tlsVersion = client_.NegotiatedVersion();
      record.cipher = client_.CipherName();
      record.resumed = client_.Resumed();
      record.alpn = client_.Alpn();
    } else {
      record.alert = client_.SentAlert();
    }
    LogAccess(record);
  }
  AccessEntry(const AccessEntry&) = delete;
  AccessEntry& operator=(const AccessEntry&) = delete;

  void HandshakeEnded() {
    if (on_) record.handshake = std::chrono::steady_clock::now() - started_;
  }
  void Ended(ConnectionEnd how) { record.how = how; }

  AccessRecord record;

 private:
  const TlsConnection& client_;
  const bool on_;
  std::chrono::steady_clock::time_point started_{};
};

ConnectionEnd EndOf(RelayReport::End end) {
  switch (end) {
    case RelayReport::End::kClientClose: return ConnectionEnd::kClientClose;
    case RelayReport::End::kUpstreamClose: return ConnectionEnd::kUpstreamClose;
    case RelayReport::End::kIdleTimeout: return ConnectionEnd::kIdleTimeout;
    case RelayReport::End::kHalfCloseTimeout: return ConnectionEnd::kHalfCloseTimeout;
    case RelayReport::End::kReset: break;
  }
  return ConnectionEnd::kReset;
}

// The upstreams of name in the table in force now, null for none.
std::shared_ptr<UpstreamGroup> RouteOf(const LiveHostTable& hosts, const std::string& name) {
  std::shared_ptr<const HostTableVersion> table = hosts.Current();
  const std::shared_ptr<UpstreamGroup>* found = table->Route(name);
  return found ? *found : nullptr;
}

}  // namespace

asio::awaitable<void> HandleConnection(Socket socket, asio::ip::tcp::endpoint peer, std::string_view listener,
                                       const TlsContext& tls, const LiveHostTable& hosts, RelayLimits limits) {
  LiveOnLoop counted;  // declared first: its end comes after the connection's memory is freed
  // No-delay and keep-alive came with the socket, from its listening socket.
  TlsConnection client(std::move(socket), tls);
  AccessEntry access(client, peer, listener);  // its line goes out after the close
  // Unregistered only after the close, so that a stop that sees no connection left
  // never ends the process before a close_notify has gone out.
  LiveConnection live(client);
  CloseOnExit closeClient(client);
  ConnectionCounters& counters = LiveConnections::CountersOfThisThread();
  ConnectionCounters::Add(counters.accepted);

  // A failed handshake is not logged: the client has its alert, and a log line per
  // scanner or probe would bury the lines that matter.
  const Error handshake = co_await client.Handshake();
  access.HandshakeEnded();
  if (handshake) {
    ConnectionCounters::Add(counters.handshakeFailed);
    access.Ended(ConnectionEnd::kHandshakeFailed);
    co_return;
  }
  ConnectionCounters::Add(client.Resumed() ? counters.resumedHandshakes : counters.fullHandshakes);
  ConnectionCounters::Add(counters.handshakesByProtocol[HandshakeSlot(
      client.NegotiatedVersion(), client.NegotiatedSuite(), client.Resumed())]);
  // The authority's tls-alpn-01 check ends with the handshake.
  if (client.AnsweredValidation()) {
    access.Ended(ConnectionEnd::kValidation);
    co_return;
  }

  // The table in force now; a reload after this point changes nothing for this connection.
  std::shared_ptr<UpstreamGroup> routed = RouteOf(hosts, LowerCaseName(client.ServerName()));
  if (!routed) {
    access.Ended(ConnectionEnd::kNoHostnameMatch);
    ConnectionCounters::Add(counters.noHostnameMatch);
    Log(FormatMessage("%s: no hostname match", {PeerAddressText(peer)}));
    co_return;
  }
  const UpstreamGroup& upstreams = *routed;
  const Upstream* used = nullptr;
  Result<Socket> upstream = co_await ConnectToUpstreams(upstreams, client.ServerName(), limits.upstreamDownTime, used);
  if (used != nullptr) access.record.upstream = used->address();
  if (!upstream) {
    access.Ended(ConnectionEnd::kUpstreamUnreachable);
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
    // bridge: goes with Asio
    const std::string header = ProxyHeader(limits.proxyProtocol, AddressOf(peer), AddressOf(local));
    if (ec || co_await upstreamStream.WriteAll(std::as_bytes(std::span(header)))) {
      asio::error_code ignored;
      upstream->close(ignored);
      co_return;
    }
  }
  ConnectionCounters::Add(counters.relayed);
  RelayReport report;
  bool clean = co_await Relay(client, upstreamStream, limits, &counters.bytesFromClient, &counters.bytesFromUpstream,
                              &report);
  access.record.fromClient = report.fromClient;
  access.record.toClient = report.fromUpstream;
  access.Ended(EndOf(report.end));

  // The upstream first; the client when closeClient goes out of scope.
  asio::error_code ignored;
  if (!clean) upstream->set_option(asio::socket_base::linger(true, 0), ignored);
  upstream->close(ignored);
}

}  // namespace tolvex
