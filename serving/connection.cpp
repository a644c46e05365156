#include "serving/detail/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/names.h"
#include "base/workers.h"
#include "serving/detail/access_log.h"
#include "serving/detail/buffer_pool.h"
#include "serving/detail/listener.h"
#include "serving/detail/live_connections.h"
#include "serving/detail/net.h"
#include "serving/detail/proxy_header.h"
#include "serving/detail/tls_connection.h"
#include "serving/upstream.h"

namespace tolvex {
namespace {

using Clock = EventLoop::Clock;

// How long a list of upstreams may take, all attempts together, before the client is
// told none could be reached; each attempt gets its share of what is left.
constexpr std::chrono::seconds kUpstreamConnectBudget{10};

// The upstreams of name in the table in force now, null for none.
std::shared_ptr<UpstreamGroup> RouteOf(const LiveHostTable& hosts, const std::string& name) {
  std::shared_ptr<const HostTableVersion> table = hosts.Current();
  const std::shared_ptr<UpstreamGroup>* found = table->Route(name);
  return found ? *found : nullptr;
}

// When the memory freed by this loop's finished connections goes back to the system.
thread_local MemoryReleasePolicy releasePolicy;

class Connection final : public LiveConnection {
 public:
  Connection(EventLoop& loop, FileDescriptor client, const SocketAddress& peer, const ConnectionSetup& setup)
      : loop_(loop),
        setup_(setup),
        peer_(peer),
        counters_(LiveConnections::CountersOfThisThread()),
        client_(std::move(client), setup.tls, loop, &Connection::Resume, this),
        timer_(loop, &Connection::TimeUp, this),
        accessOn_(AccessLogOn()) {
    releasePolicy.Opened();
    if (accessOn_) started_ = Clock::now();
  }

  static void Destroy(void* object) {
    delete static_cast<Connection*>(object);
    if (releasePolicy.Closed()) ReleaseFreeMemory();
  }

  void Start() {
    ConnectionCounters::Add(counters_.accepted);
    if (Error e = loop_.Add(client_.fd(), clientSide_)) {
      end_ = ConnectionEnd::kReset;
      Finish(false);
      return;
    }
    // Registering reports what the socket holds already; the handshake starts then.
  }

  // A stop: close_notify where it can go out at once, then both streams are aborted.
  void Cut() override {
    if (phase_ == Phase::kEnded) return;
    client_.Cut();
    if (phase_ == Phase::kHandshake) {
      end_ = ConnectionEnd::kHandshakeFailed;
      ConnectionCounters::Add(counters_.handshakeFailed);
    } else if (!endKnown_) {
      end_ = ConnectionEnd::kReset;
    }
    endKnown_ = true;
    Finish(false);
  }

 private:
  enum class Phase { kHandshake, kResolving, kConnecting, kRelaying, kEnded };
  // How a direction of the relay stands.
  enum class Flow { kRunning, kEnded };

  struct ClientSide final : Watcher {
    explicit ClientSide(Connection* c) : c(c) {}
    void OnEvents(std::uint32_t events) override { c->Guarded([&] { c->OnClient(events); }); }
    Connection* c;
  };
  struct UpstreamSide final : Watcher {
    explicit UpstreamSide(Connection* c) : c(c) {}
    void OnEvents(std::uint32_t events) override { c->Guarded([&] { c->OnUpstream(events); }); }
    Connection* c;
  };

  // A fault that reached the top of a step: logged under the client's address, and the
  // connection ends.
  template <class Fn>
  void Guarded(Fn fn) {
    try {
      fn();
    } catch (...) {
      LogInternalError(PeerAddressText(peer_), std::current_exception());
      if (phase_ != Phase::kEnded) {
        client_.Abort();
        end_ = ConnectionEnd::kReset;
        endKnown_ = true;
        Finish(false);
      }
    }
  }

  static void Resume(void* self) {
    auto* c = static_cast<Connection*>(self);
    c->Guarded([c] {
      if (c->phase_ == Phase::kHandshake) c->StepHandshake();
    });
  }
  static void TimeUp(void* self) {
    auto* c = static_cast<Connection*>(self);
    c->Guarded([c] { c->OnTimer(); });
  }

  void OnClient(std::uint32_t events) {
    client_.Ready(events);
    switch (phase_) {
      case Phase::kHandshake: StepHandshake(); break;
      case Phase::kRelaying: Pump(); break;
      default: break;  // the client waits for its upstream
    }
  }

  void OnUpstream(std::uint32_t events) {
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) upReadable_ = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) upWritable_ = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) upGone_ = true;
    if (phase_ == Phase::kConnecting) {
      if (upWritable_) ConnectAnswered(events);
    } else if (phase_ == Phase::kRelaying) {
      Pump();
    }
  }

  void OnTimer() {
    if (phase_ == Phase::kConnecting) {
      AttemptFailed(ConnectTimedOut(candidates_[candidate_]));
    } else if (phase_ == Phase::kRelaying) {
      CheckRelayLimit();
    }
  }

  // ---- The handshake.

  void StepHandshake() {
    Error failure;
    if (client_.Handshake(failure) != TlsWait::kNone) return;  // the socket or the certificate is awaited
    if (accessOn_) handshakeTime_ = Clock::now() - started_;
    // A failed handshake is not logged: the client has its alert, and a log line per
    // scanner or probe would bury the lines that matter.
    if (failure) {
      ConnectionCounters::Add(counters_.handshakeFailed);
      End(ConnectionEnd::kHandshakeFailed);
      return;
    }
    ConnectionCounters::Add(client_.Resumed() ? counters_.resumedHandshakes : counters_.fullHandshakes);
    ConnectionCounters::Add(counters_.handshakesByProtocol[HandshakeSlot(
        client_.NegotiatedVersion(), client_.NegotiatedSuite(), client_.Resumed())]);
    // The authority's tls-alpn-01 check ends with the handshake.
    if (client_.AnsweredValidation()) {
      End(ConnectionEnd::kValidation);
      return;
    }
    // The table in force now; a reload after this point changes nothing for this connection.
    routed_ = RouteOf(setup_.hosts, LowerCaseName(client_.ServerName()));
    if (!routed_) {
      ConnectionCounters::Add(counters_.noHostnameMatch);
      Log(FormatMessage("%s: no hostname match", {PeerAddressText(peer_)}));
      End(ConnectionEnd::kNoHostnameMatch);
      return;
    }
    const UpstreamGroup& group = *routed_;
    if (group.size() == 1) {
      // One upstream is connected to as it always was: every connection tries it, with
      // the system's own connect timeout.
      used_ = &group[0];
      TryUpstream(Clock::duration::zero());
      return;
    }
    // A list goes round robin over the upstreams that are up; a connect that fails or
    // takes longer than its share of the budget moves on to the next, so that the
    // client sees one connection.
    connectEnd_ = Clock::now() + kUpstreamConnectBudget;
    turn_ = group.NextTurn();
    NextUpstream();
  }

  // ---- The upstream connect.

  void NextUpstream() {
    const UpstreamGroup& group = *routed_;
    while (tried_ < group.size()) {
      Upstream& upstream = group[(turn_ + tried_) % group.size()];
      const Clock::time_point now = Clock::now();
      if (now >= connectEnd_) break;
      const std::size_t left = group.size() - tried_;
      ++tried_;
      if (!upstream.TakeTurn(now, setup_.limits.upstreamDownTime)) continue;
      used_ = &upstream;
      TryUpstream((connectEnd_ - now) / left);
      return;
    }
    Unreachable(lastError_ ? lastError_ : Error("every upstream is down"));
  }

  // Resolves used_'s address (on a worker when it is a name) and connects to its
  // addresses in turn, within limit (zero: none) for the connects together.
  void TryUpstream(Clock::duration limit) {
    attemptLimit_ = limit;
    const std::string& address = used_->address();
    if (IsNumericUpstream(address)) {
      Resolved(ResolveUpstream(address));
      return;
    }
    phase_ = Phase::kResolving;
    // The answer comes through the loop and finds the connection only while it lives.
    resolveBox_ = std::make_shared<ResolveBox>(ResolveBox{&loop_, this});
    bool posted = WorkerPool::Process().Post(Lane::kResolve, [box = resolveBox_, address] {
      Result<std::vector<SocketAddress>> found = ResolveUpstream(address);
      box->loop->Post([box, found = std::move(found)]() mutable {
        if (box->owner != nullptr) box->owner->Guarded([&] { box->owner->Resolved(std::move(found)); });
      });
    });
    if (!posted) Resolved(Error("lookup " + address + ": no worker to look it up"));
  }

  void Resolved(Result<std::vector<SocketAddress>> found) {
    if (phase_ == Phase::kEnded) return;
    if (!found) {
      AttemptFailed(found.error());
      return;
    }
    candidates_ = std::move(*found);
    candidate_ = 0;
    firstError_ = Error();
    if (attemptLimit_ > Clock::duration::zero()) timer_.Arm(Clock::now() + attemptLimit_);
    ConnectNext();
  }

  // Connects to the next address of the candidates; the first error when none is left.
  void ConnectNext() {
    for (; candidate_ < candidates_.size(); ++candidate_) {
      Result<FileDescriptor> socket = StartConnect(candidates_[candidate_]);
      if (!socket) {
        if (!firstError_) firstError_ = socket.error();
        continue;
      }
      upstream_ = std::move(*socket);
      upReadable_ = upWritable_ = upGone_ = false;
      if (Error e = loop_.Add(upstream_.get(), upstreamSide_)) {
        upstream_.reset();
        if (!firstError_) firstError_ = e;
        continue;
      }
      phase_ = Phase::kConnecting;
      return;  // the socket tells when the connect has an answer
    }
    const std::string& address = used_->address();
    Result<HostPort> parts = SplitHostPort(address);
    AttemptFailed(firstError_ ? firstError_ : Error("lookup " + (parts ? parts->host : address) + ": no address"));
  }

  // Writable without an error or a hang-up: connected; else the socket tells.
  void ConnectAnswered(std::uint32_t events) {
    Error e;
    if (events & (EPOLLERR | EPOLLHUP)) e = FinishConnect(upstream_.get(), candidates_[candidate_]);
    if (e) {
      if (!firstError_) firstError_ = e;
      upstream_.reset();
      ++candidate_;
      ConnectNext();
      return;
    }
    Connected();
  }

  void AttemptFailed(const Error& e) {
    timer_.Disarm();
    upstream_.reset();
    phase_ = Phase::kResolving;
    const UpstreamGroup& group = *routed_;
    const bool wasUp = used_->Failed(Clock::now(), setup_.limits.upstreamDownTime);
    if (group.size() == 1) {
      Unreachable(e);
      return;
    }
    if (wasUp)
      Log(FormatMessage("upstream '%s' of %s down for %s: %s",
                        {used_->address(), LowerCaseName(client_.ServerName()),
                         DurationText(setup_.limits.upstreamDownTime), e.text()}));
    lastError_ = e;
    NextUpstream();
  }

  void Unreachable(const Error& e) {
    ConnectionCounters::Add(counters_.upstreamFailed);
    Log(FormatMessage("%s: couldn't connect to upstream '%s': %s",
                      {PeerAddressText(peer_), routed_->text(), e.text()}));
    End(ConnectionEnd::kUpstreamUnreachable);
  }

  void Connected() {
    timer_.Disarm();
    if (used_->Connected() && routed_->size() > 1)
      Log(FormatMessage("upstream '%s' of %s up again", {used_->address(), LowerCaseName(client_.ServerName())}));
    candidates_ = {};
    resolveBox_.reset();
    (void)EnableKeepAlive(upstream_.get());
    if (setup_.limits.proxyProtocol != 0) {
      // Sent ahead of the client's bytes, from the buffer they travel in.
      const std::string header =
          ProxyHeader(setup_.limits.proxyProtocol, peer_, LocalAddressOf(client_.fd()));
      toUpstream_.Take();
      std::memcpy(toUpstream_.data(), header.data(), header.size());
      tuEnd_ = header.size();
    }
    ConnectionCounters::Add(counters_.relayed);
    phase_ = Phase::kRelaying;
    lastMoved_ = Clock::now();
    ArmRelayLimit();
    Pump();
  }

  // ---- The relay: both directions on every event of either socket.

  void Pump() {
    ToUpstream();
    if (phase_ != Phase::kRelaying) return;
    ToClient();
    if (phase_ != Phase::kRelaying) return;
    if (fromClientFlow_ == Flow::kEnded && fromUpstreamFlow_ == Flow::kEnded && !client_.HasPendingOutput())
      Finish(true);
  }

  // Client to upstream: the plaintext of the records that came, written out in full
  // before the next read; the client's end passed on as a FIN.
  void ToUpstream() {
    while (fromClientFlow_ == Flow::kRunning) {
      if (tuBegin_ < tuEnd_) {
        if (!upWritable_) return;
        ssize_t n = ::send(upstream_.get(), toUpstream_.data() + tuBegin_, tuEnd_ - tuBegin_, MSG_NOSIGNAL);
        if (n >= 0) {
          tuBegin_ += static_cast<std::size_t>(n);
          if (tuBegin_ < tuEnd_) upWritable_ = false;
          continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          upWritable_ = false;
          return;
        }
        return Fail();
      }
      tuBegin_ = tuEnd_ = 0;
      if (clientFailed_) return Fail();
      if (clientEnded_) {
        // Passed on as a FIN; when the other way has ended too, the close sends it.
        if (fromUpstreamFlow_ == Flow::kRunning && ::shutdown(upstream_.get(), SHUT_WR) != 0) return Fail();
        toUpstream_.GiveBack();
        return DirectionEnded(fromClientFlow_, ConnectionEnd::kClientClose);
      }
      if (!client_.MayRead()) {
        toUpstream_.GiveBack();
        return;
      }
      toUpstream_.Take();
      std::span<std::byte> room = toUpstream_.span();
      while (tuEnd_ < room.size()) {
        ReadResult r = client_.Read(room.subspan(tuEnd_));
        tuEnd_ += r.n;
        if (r.eof) clientEnded_ = true;
        if (r.error) clientFailed_ = true;
        if (r.n == 0 || r.eof || r.error || !client_.MayRead()) break;
      }
      if (tuEnd_ > 0) Moved(counters_.bytesFromClient, fromClient_, tuEnd_);
      if (tuEnd_ == 0 && !clientEnded_ && !clientFailed_) {
        toUpstream_.GiveBack();
        return;  // nothing after all: wait for the socket
      }
    }
  }

  // Upstream to client: what a read of the upstream brought, sealed and sent with one
  // send; the upstream's end passed on as close_notify.
  void ToClient() {
    if (client_.HasPendingOutput() && !client_.Flush() && client_.Broken()) return Fail();
    while (fromUpstreamFlow_ == Flow::kRunning) {
      if (client_.HasPendingOutput()) return;  // wait for the socket to take it
      if (tcBegin_ < tcEnd_) {
        WriteResult w = client_.Write(std::span<const std::byte>(toClient_.data() + tcBegin_, tcEnd_ - tcBegin_));
        tcBegin_ += w.n;
        if (w.error) return Fail();
        if (w.blocked) return;
        continue;
      }
      tcBegin_ = tcEnd_ = 0;
      if (upstreamFailed_) return Fail();
      if (upstreamEnded_) {
        if (client_.ShutdownWrite()) return Fail();
        toClient_.GiveBack();
        return DirectionEnded(fromUpstreamFlow_, ConnectionEnd::kUpstreamClose);
      }
      if (!upReadable_) {
        toClient_.GiveBack();
        return;
      }
      toClient_.Take();
      ssize_t n = ::recv(upstream_.get(), toClient_.data(), kRelayBufferSize, 0);
      if (n > 0) {
        tcEnd_ = static_cast<std::size_t>(n);
        if (tcEnd_ < kRelayBufferSize && !upGone_) upReadable_ = false;
        Moved(counters_.bytesFromUpstream, fromUpstream_, tcEnd_);
      } else if (n == 0) {
        upstreamEnded_ = true;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        upReadable_ = false;
      } else if (errno != EINTR) {
        upstreamFailed_ = true;
      }
    }
  }

  void Moved(std::atomic<std::uint64_t>& total, std::uint64_t& mine, std::size_t n) {
    lastMoved_ = loop_.Now();
    ConnectionCounters::Add(total, n);
    mine += n;
  }

  void DirectionEnded(Flow& flow, ConnectionEnd cleanEnd) {
    flow = Flow::kEnded;
    if (!endKnown_) {
      endKnown_ = true;
      end_ = cleanEnd;
    }
    // Once one direction is over the limit changes.
    lastMoved_ = std::max(lastMoved_, Clock::now());
    ArmRelayLimit();
  }

  // A failed read, write or end: both streams are aborted at once.
  void Fail() {
    if (!endKnown_) {
      endKnown_ = true;
      end_ = ConnectionEnd::kReset;
    }
    client_.Abort();
    Finish(false);
  }

  Clock::duration RelayLimit() const {
    const bool both = fromClientFlow_ == Flow::kRunning && fromUpstreamFlow_ == Flow::kRunning;
    return both ? setup_.limits.idle : setup_.limits.halfClose;
  }

  // The limit's deadline moves with each byte only when it is due: a byte costs no timer work.
  void ArmRelayLimit() {
    const Clock::duration limit = RelayLimit();
    if (limit > Clock::duration::zero()) {
      timer_.Arm(lastMoved_ + limit);
    } else {
      timer_.Disarm();
    }
  }

  void CheckRelayLimit() {
    const Clock::duration limit = RelayLimit();
    if (limit <= Clock::duration::zero()) return;
    if (Clock::now() - lastMoved_ < limit) {
      timer_.Arm(lastMoved_ + limit);
      return;
    }
    const bool both = fromClientFlow_ == Flow::kRunning && fromUpstreamFlow_ == Flow::kRunning;
    endKnown_ = true;
    end_ = both ? ConnectionEnd::kIdleTimeout : ConnectionEnd::kHalfCloseTimeout;
    client_.Abort();
    Finish(false);
  }

  // ---- The end.

  void End(ConnectionEnd how) {
    end_ = how;
    endKnown_ = true;
    Finish(true);
  }

  // The upstream first, then the client; the access line; the connection is freed once
  // the events of this wake-up are handed out.
  void Finish(bool clean) {
    if (phase_ == Phase::kEnded) return;
    phase_ = Phase::kEnded;
    timer_.Disarm();
    if (resolveBox_) resolveBox_->owner = nullptr;
    if (upstream_) {
      if (!clean) {
        const linger reset{1, 0};
        (void)::setsockopt(upstream_.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      upstream_.reset();
    }
    client_.Close();
    toUpstream_.GiveBack();
    toClient_.GiveBack();
    if (accessOn_) WriteAccessLine();
    if (setup_.admission != nullptr) {
      setup_.admission->ClientClosed(peer_);
      setup_.admission->Release();
    }
    loop_.DestroyLater(this, &Connection::Destroy);
  }

  void WriteAccessLine() {
    AccessRecord record;
    record.end = std::chrono::system_clock::now();
    record.duration = Clock::now() - started_;
    record.handshake = handshakeTime_;
    record.client = &peer_;
    record.listener = setup_.listener;
    record.serverName = client_.ServerName();
    if (used_ != nullptr) record.upstream = used_->address();
    if (client_.HandshakeComplete()) {
      record.tlsVersion = client_.NegotiatedVersion();
      record.cipher = client_.CipherName();
      record.resumed = client_.Resumed();
      record.alpn = client_.Alpn();
    } else {
      record.alert = client_.SentAlert();
    }
    record.fromClient = fromClient_;
    record.toClient = fromUpstream_;
    record.how = end_;
    LogAccess(record);
  }

  struct ResolveBox {
    EventLoop* loop;
    Connection* owner;  // cleared at the end; both touched on the loop's thread only
  };

  EventLoop& loop_;
  const ConnectionSetup& setup_;
  const SocketAddress peer_;
  ConnectionCounters& counters_;
  TlsConnection client_;
  ClientSide clientSide_{this};
  UpstreamSide upstreamSide_{this};
  LoopTimer timer_;  // the connect's limit, then the relay's
  Phase phase_ = Phase::kHandshake;

  // The route and the connect.
  std::shared_ptr<UpstreamGroup> routed_;
  Upstream* used_ = nullptr;  // connected to, or the last one tried
  std::size_t turn_ = 0, tried_ = 0;
  Clock::time_point connectEnd_;
  Clock::duration attemptLimit_{};
  std::shared_ptr<ResolveBox> resolveBox_;
  std::vector<SocketAddress> candidates_;
  std::size_t candidate_ = 0;
  Error firstError_, lastError_;

  // The upstream socket and what epoll said of it.
  FileDescriptor upstream_;
  bool upReadable_ = false, upWritable_ = false, upGone_ = false;

  // The relay.
  RelayBuffer toUpstream_, toClient_;
  std::size_t tuBegin_ = 0, tuEnd_ = 0, tcBegin_ = 0, tcEnd_ = 0;
  bool clientEnded_ = false, clientFailed_ = false, upstreamEnded_ = false, upstreamFailed_ = false;
  Flow fromClientFlow_ = Flow::kRunning, fromUpstreamFlow_ = Flow::kRunning;
  Clock::time_point lastMoved_;
  std::uint64_t fromClient_ = 0, fromUpstream_ = 0;
  ConnectionEnd end_ = ConnectionEnd::kReset;
  bool endKnown_ = false;

  // The access log's times.
  const bool accessOn_;
  Clock::time_point started_{};
  Clock::duration handshakeTime_{};
};

}  // namespace

void StartConnection(EventLoop& loop, FileDescriptor client, const SocketAddress& peer,
                     const ConnectionSetup& setup) {
  (new Connection(loop, std::move(client), peer, setup))->Start();
}

}  // namespace tolvex
