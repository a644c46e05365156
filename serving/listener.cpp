#include "serving/detail/listener.h"

#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "certificates/certificates.h"
#include "serving/access_log.h"
#include "serving/detail/admission.h"
#include "serving/detail/connection.h"
#include "serving/detail/live_connections.h"
#include "serving/detail/metrics.h"
#include "serving/detail/net.h"
#include "serving/serving.h"

namespace tolvex {
namespace {

// The end of a connection's task: its places in the admission are given back, and an
// exception is logged under the client's address, made into text only then (not for
// every connection).
struct ConnectionEnded {
  asio::ip::tcp::endpoint peer;
  Admission* admission;
  void operator()(const std::exception_ptr& thrown) const {
    admission->ClientClosed(AddressOf(peer));  // bridge: goes with Asio
    admission->Release();
    if (thrown) LogInternalError(PeerAddressText(peer), thrown);
  }
};

// While the process is at its connection limit an accept loop looks again this often;
// meanwhile new connections wait in the kernel's backlog.
constexpr std::chrono::milliseconds kFullPause{5};

using asio::ip::tcp;

// One asio::io_context per thread. A connection is placed on one loop when it is
// accepted and stays there, so one connection's state is only ever touched by one
// thread. The loops run until the process ends.
class EventLoops {
 public:
  explicit EventLoops(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      auto loop = std::make_unique<Loop>();
      MakeServices(loop->context);
      loop->thread = std::thread([loop = loop.get()] {
        loop->live.AttachToThisThread();
        loop->context.run();
      });
      loops_.push_back(std::move(loop));
    }
  }
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::vector<asio::io_context*> Contexts() {
    std::vector<asio::io_context*> contexts;
    for (auto& loop : loops_) contexts.push_back(&loop->context);
    return contexts;
  }
  // The loop for the next connection accepted on a socket handed over, in turn.
  asio::io_context& Next() {
    return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context;
  }

  // Runs fn with each loop's registry on that loop's thread.
  template <class Fn>
  void PostToEach(Fn fn) {
    for (auto& loop : loops_) asio::post(loop->context, [fn, live = &loop->live] { fn(*live); });
  }
  // The counters of all loops, summed; read while the loops count on.
  ConnectionTotals Totals() const {
    ConnectionTotals t;
    for (const auto& loop : loops_) {
      const ConnectionCounters& c = loop->live.counters;
      auto get = [](const std::atomic<std::uint64_t>& v) { return v.load(std::memory_order_relaxed); };
      t.accepted += get(c.accepted);
      t.handshakeFailed += get(c.handshakeFailed);
      t.fullHandshakes += get(c.fullHandshakes);
      t.resumedHandshakes += get(c.resumedHandshakes);
      t.noHostnameMatch += get(c.noHostnameMatch);
      t.upstreamFailed += get(c.upstreamFailed);
      t.relayed += get(c.relayed);
      t.bytesFromClient += get(c.bytesFromClient);
      t.bytesFromUpstream += get(c.bytesFromUpstream);
      for (std::size_t i = 0; i < kHandshakeSlots; ++i) t.handshakesByProtocol[i] += get(c.handshakesByProtocol[i]);
      t.active += loop->live.Count();
    }
    return t;
  }
  // The connections open on all loops.
  std::size_t LiveCount() const {
    std::size_t n = 0;
    for (const auto& loop : loops_) n += loop->live.Count();
    return n;
  }

 private:
  // asio makes a loop's services (its epoll set, timer descriptor, resolver) when the
  // first object that needs them is made. Made now, while descriptors are to be had,
  // they cannot fail later inside an accept when the process has run out of them.
  static void MakeServices(asio::io_context& context) {
    asio::steady_timer timer(context);
    tcp::socket socket(context);
    tcp::resolver resolver(context);
  }

  struct Loop {
    // Told that one thread runs it, asio queues that thread's own handlers privately.
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    LiveConnections live;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
};

// Accepts for good on one listening socket, run by home. Accepting does no TLS work;
// each connection is handed to a handler task on its loop: home itself for a socket of a
// group (one per loop, the kernel spreads the connections), the loops in turn for a
// socket handed over by the service manager (handOff). The address text is Serve's,
// which never returns: it outlives the loop and the connections that name it.
asio::awaitable<void> AcceptLoop(Acceptor acceptor, const std::string& address, asio::io_context& home,
                                 EventLoops* handOff, const TlsContext& tls, const LiveHostTable& hosts,
                                 RelayLimits limits, Admission& admission) {
  AcceptBackoff backoff;
  Timer pause(acceptor.get_executor());
  if (LiveConnections* live = LiveConnections::OfThisThread()) live->AddListener(acceptor);
  for (;;) {
    if (!admission.MayAccept()) {
      pause.expires_after(kFullPause);
      co_await pause.async_wait();
      if (!acceptor.is_open()) co_return;
      continue;
    }
    asio::io_context& loop = handOff ? handOff->Next() : home;
    tcp::endpoint peer;
    asio::error_code ec;
    std::optional<Socket> socket;
    try {
      auto [acceptError, accepted] = co_await acceptor.async_accept(loop, peer);
      ec = acceptError;
      socket.emplace(std::move(accepted));
    } catch (const std::system_error& e) {  // asio throws for some resource shortages
      ec = e.code();
    }
    if (!acceptor.is_open()) co_return;  // closed by a stop
    if (ec) {
      Log(FormatMessage("Accept('%s'): %s", {address, ec.message()}));
      // A lasting failure, such as no descriptors left, would otherwise fail again at
      // once and spin this thread.
      pause.expires_after(backoff.Failed());
      co_await pause.async_wait();
      continue;
    }
    backoff.Succeeded();
    if (!admission.AdmitClient(AddressOf(peer))) {  // bridge: goes with Asio
      asio::error_code ignored;
      socket->close(ignored);
      continue;
    }
    admission.Opened();
    // No option to set: the socket has its listener's (SetConnectionOptions).
    asio::co_spawn(loop, HandleConnection(std::move(*socket), peer, address, tls, hosts, limits),
                   ConnectionEnded{peer, &admission});
  }
}

}  // namespace

unsigned EventLoopCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

std::string CountText(std::size_t n) { return std::to_string(n) + (n == 1 ? " connection" : " connections"); }

std::string DurationText(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + "s" : std::to_string(d.count()) + "ms";
}

// Waits for SIGTERM (blocked in every thread, so it waits here), then stops: the
// listeners are closed at once, open connections have up to drainTimeout to finish,
// what is left then is cut (close_notify where it can go out), a cache write under
// way is let finish, and the process ends with status 0. A second SIGTERM cuts at
// once; SIGINT still ends the process at once with status 2.
[[noreturn]] void StopOnSignal(EventLoops& loops, std::chrono::milliseconds drainTimeout) {
  using Clock = std::chrono::steady_clock;
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  int received = 0;
  while (sigwait(&terminate, &received) != 0 || received != SIGTERM) {
  }
  Log(FormatMessage("Stopping: listeners closed, %s open, draining for up to %s",
                    {CountText(loops.LiveCount()), DurationText(drainTimeout)}));
  (void)NotifyServiceManager("STOPPING=1");
  loops.PostToEach([](LiveConnections& live) { live.StopAccepting(); });

  // Polled: a drain is rare and a 20 ms step costs nothing while it lasts.
  const timespec step{0, 20'000'000};
  const Clock::time_point drainEnd = Clock::now() + drainTimeout;
  while (loops.LiveCount() > 0 && Clock::now() < drainEnd) {
    if (sigtimedwait(&terminate, nullptr, &step) == SIGTERM) break;  // a second SIGTERM: now
  }
  const std::size_t cut = loops.LiveCount();
  if (cut > 0) {
    loops.PostToEach([](LiveConnections& live) { live.CutAll(); });
    // Each handler ends and closes its sockets on its loop; a moment is enough.
    const Clock::time_point closedBy = Clock::now() + std::chrono::seconds(2);
    while (loops.LiveCount() > 0 && Clock::now() < closedBy) nanosleep(&step, nullptr);
  }
  HoldCacheWrites(std::chrono::seconds(5));
  Log(FormatMessage("Stopped: %s cut", {CountText(cut)}));
  _exit(0);
}

// Opens the metrics listener now (a failure is fatal) and serves it on a thread of its
// own from then on.
// "TLS 1.0 to 1.2": what the context offers, as OpenSSL has it (0: its lowest or highest).
std::string TlsVersionsText(const TlsContext& tls) {
  auto text = [](long version, const char* otherwise) -> std::string {
    switch (version) {
      case TLS1_VERSION: return "1.0";
      case TLS1_1_VERSION: return "1.1";
      case TLS1_2_VERSION: return "1.2";
      case TLS1_3_VERSION: return "1.3";
      default: return otherwise;
    }
  };
  const std::string low = text(SSL_CTX_get_min_proto_version(tls.native()), "1.0");
  const std::string high = text(SSL_CTX_get_max_proto_version(tls.native()), "1.3");
  return low == high ? "TLS " + low : "TLS " + low + " to " + high;
}

// What the status page shows beside the counters, known at start.
struct PageFacts {
  std::vector<std::string> listeners;
  std::string tlsVersions;
};

// Each request shows the names in force when it came.
void StartMetrics(const std::string& address, EventLoops& loops, const LiveHostTable& hosts,
                  const Admission& admission, PageFacts facts, std::size_t perNameLimit) {
  Result<int> listener = OpenMetricsListener(address);
  if (!listener) Fatal(FormatMessage("Metrics('%s'): %s", {address, listener.error().text()}));
  // The chart's samples, taken by a thread of their own; lives until the process ends.
  auto* history = new TrafficHistory;
  const auto started = std::chrono::steady_clock::now();
  std::thread([history, &loops] {
    for (;;) {
      history->Sample(loops.Totals(), std::chrono::steady_clock::now());
      std::this_thread::sleep_for(TrafficHistory::kInterval);
    }
  }).detach();
  std::thread([fd = *listener, &loops, &hosts, &admission, facts = std::move(facts), history, started,
               perNameLimit] {
    RunMetricsServer(fd, [&loops, &hosts, &admission, &facts, history, started, perNameLimit] {
      std::vector<std::string> names;
      std::vector<UpstreamState> upstreams;
      {
        std::shared_ptr<const HostTableVersion> table = hosts.Current();
        names.reserve(table->pairs.size());
        for (const auto& [name, group] : table->pairs) names.push_back(name);
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
          const UpstreamGroup& group = *table->pairs.at(name);
          for (std::size_t i = 0; i < group.size(); ++i)
            upstreams.push_back(UpstreamState{.name = name,
                                              .address = group[i].address(),
                                              .connections = group[i].Connections(),
                                              .connectFailures = group[i].ConnectFailures(),
                                              .up = !group[i].Down()});
        }
      }
      const AccessLogCounts access = AccessLogCounters();
      ConnectionTotals totals = loops.Totals();
      totals.overClientLimit = admission.RefusedPerClient();
      const auto now = std::chrono::steady_clock::now();
      return MetricsSnapshot{.connections = totals,
                             .upstreams = std::move(upstreams),
                             .accessLinesWritten = access.written,
                             .accessLinesDropped = access.dropped,
                             .names = std::move(names),
                             .certificates = CertificateStatuses(),
                             .orders = OrderQueue(),
                             .now = std::chrono::system_clock::now(),
                             .perNameLimit = perNameLimit,
                             .listeners = facts.listeners,
                             .tlsVersions = facts.tlsVersions,
                             .uptime = std::chrono::duration_cast<std::chrono::seconds>(now - started),
                             .traffic = history->Points(totals, now)};
    });
  }).detach();
}

void Serve(const std::vector<std::string>& bindAddrs, const std::vector<ActivatedSocket>& activated,
           const LiveHostTable& hosts, const TlsContext& tls, RelayLimits limits, AcceptLimits accept,
           std::chrono::milliseconds drainTimeout, const std::string& metricsAddress,
           std::size_t metricsPerNameLimit) {
  // Lives until the process ends: this function never returns.
  std::unique_ptr<EventLoops> made;
  try {
    made = std::make_unique<EventLoops>(EventLoopCount());
  } catch (const std::system_error& e) {
    Fatal(FormatMessage("Event loops: %s", {e.what()}));
  }
  EventLoops& loops = *made;
  // Lives until the process ends, as the loops do.
  Admission& admission = *new Admission(accept.maxConnections ? accept.maxConnections : DefaultMaxConnections(),
                                        accept.maxConnectionsPerClient);

  // The metrics listener first: once a TLS port accepts, the metrics port does too.
  if (!metricsAddress.empty()) {
    PageFacts facts{.listeners = bindAddrs, .tlsVersions = TlsVersionsText(tls)};
    for (const ActivatedSocket& socket : activated) facts.listeners.push_back(socket.address);
    StartMetrics(metricsAddress, loops, hosts, admission, std::move(facts), metricsPerNameLimit);
  }

  // Listeners are opened in list order; each group accepts on its loops while the next
  // is opened, so a listener that fails later still ends the process.
  std::vector<asio::io_context*> contexts = loops.Contexts();
  for (const std::string& address : bindAddrs) {
    Log(FormatMessage("Listening on %s...", {address}));
    Result<std::vector<Acceptor>> group = OpenListeners(contexts, address);
    if (!group) Fatal(FormatMessage("Listen('%s'): %s", {address, group.error().text()}));
    for (std::size_t i = 0; i < group->size(); ++i) {
      asio::co_spawn(*contexts[i],
                     AcceptLoop(std::move((*group)[i]), address, *contexts[i], nullptr, tls, hosts, limits, admission),
                     LogIfThrown{"Accept('" + address + "')"});
    }
  }
  // A socket handed over is one descriptor per address: it accepts on one loop and
  // hands the connections to all of them.
  for (std::size_t i = 0; i < activated.size(); ++i) {
    const std::string& address = activated[i].address;
    Log(FormatMessage("Listening on %s...", {address}));
    asio::io_context& home = *contexts[i % contexts.size()];
    Result<Acceptor> acceptor = AdoptListener(home, activated[i].fd);
    if (!acceptor) Fatal(FormatMessage("Listen('%s'): %s", {address, acceptor.error().text()}));
    asio::co_spawn(home, AcceptLoop(std::move(*acceptor), address, home, &loops, tls, hosts, limits, admission),
                   LogIfThrown{"Accept('" + address + "')"});
  }
  if (Error notified = NotifyServiceManager("READY=1"))
    Log(FormatMessage("Service manager: %s", {notified.text()}));
  StopOnSignal(loops, drainTimeout);
}

}  // namespace tolvex
