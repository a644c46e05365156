#include "serving/detail/listener.h"

#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <latch>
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
#include "serving/detail/event_loop.h"
#include "serving/detail/file_descriptor.h"
#include "serving/detail/live_connections.h"
#include "serving/detail/metrics.h"
#include "serving/detail/net.h"
#include "serving/serving.h"

namespace tolvex {
namespace {

// While the process is at its connection limit a listener looks again this often;
// meanwhile new connections wait in the kernel's backlog.
constexpr std::chrono::milliseconds kFullPause{5};

// One event loop per thread, each with its own listening sockets, so that a connection
// is accepted, served and closed by one thread and no connection's state is ever
// touched by another. The loops run until the process ends.
class EventLoops {
 public:
  EventLoops(unsigned count, bool pin) {
    std::vector<int> cpus = pin ? AllowedCpus() : std::vector<int>();
    for (unsigned i = 0; i < count; ++i) {
      Result<std::unique_ptr<EventLoop>> made = EventLoop::Make();
      if (!made) Fatal(FormatMessage("Event loops: %s", {made.error().text()}));
      auto loop = std::make_unique<Loop>();
      loop->loop = std::move(*made);
      const int cpu = i < cpus.size() ? cpus[i] : -1;
      loop->thread = std::thread([loop = loop.get(), cpu] {
        if (cpu >= 0) PinTo(cpu);
        loop->live.AttachToThisThread();
        loop->loop->Run();
      });
      loops_.push_back(std::move(loop));
    }
  }
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t size() const { return loops_.size(); }
  EventLoop& operator[](std::size_t i) { return *loops_[i]->loop; }

  // Runs fn with each loop's registry on that loop's thread.
  template <class Fn>
  void PostToEach(Fn fn) {
    for (auto& loop : loops_) loop->loop->Post([fn, live = &loop->live] { fn(*live); });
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
  // The CPUs the process may run on, in order.
  static std::vector<int> AllowedCpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
  }
  static void PinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  }

  struct Loop {
    std::unique_ptr<EventLoop> loop;
    LiveConnections live;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
};

// One listening socket of one loop, watched level-triggered: one accept per wake-up,
// so that no accept is made only to learn that the queue is empty; a queue that holds
// more wakes the loop again, beside its connections' events. Accepting does no TLS work.
class Listener final : public Watcher, public StoppableListener {
 public:
  // shared: the socket is one of a descriptor handed over and listened on by every loop
  // (a copy each), the kernel waking one of them per connection.
  Listener(EventLoop& loop, FileDescriptor fd, bool shared, const std::string& address, const ConnectionSetup& setup,
           Admission& admission)
      : loop_(loop),
        fd_(std::move(fd)),
        shared_(shared),
        address_(address),
        setup_(setup),
        admission_(admission),
        pause_(loop, &Listener::Resume, this) {}

  // On the loop's thread.
  void Start() {
    if (Error e = Watch()) Fatal(FormatMessage("Listen('%s'): %s", {address_, e.text()}));
    if (LiveConnections* live = LiveConnections::OfThisThread()) live->AddListener(*this);
  }

  void OnEvents(std::uint32_t) override { AcceptOne(); }

  void Stop() override {
    if (!fd_) return;
    if (!pause_.armed()) loop_.Remove(fd_.get());  // a copy of a shared socket stays in the set otherwise
    pause_.Disarm();
    fd_.reset();
  }

 private:
  Error Watch() { return loop_.Add(fd_.get(), *this, EPOLLIN | (shared_ ? EPOLLEXCLUSIVE : 0u)); }

  // Not watched for a while: at the connection limit, or after a failed accept.
  void Pause(std::chrono::milliseconds pause) {
    loop_.Remove(fd_.get());
    pause_.Arm(EventLoop::Clock::now() + pause);
  }
  static void Resume(void* self) {
    auto* listener = static_cast<Listener*>(self);
    if (!listener->fd_) return;
    if (Error e = listener->Watch()) {
      Log(FormatMessage("Accept('%s'): %s", {listener->address_, e.text()}));
      listener->pause_.Arm(EventLoop::Clock::now() + listener->backoff_.Failed());
    }
  }

  void AcceptOne() {
    if (!fd_ || pause_.armed()) return;
    if (!admission_.MayAccept()) return Pause(kFullPause);
    SocketAddress peer;
    peer.length = sizeof peer.storage;
    int fd = ::accept4(fd_.get(), peer.data(), &peer.length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
      Log(FormatMessage("Accept('%s'): %s", {address_, std::strerror(errno)}));
      // A lasting failure, such as no descriptors left, would otherwise fail again at
      // once; the kernel keeps the connection meanwhile.
      return Pause(backoff_.Failed());
    }
    backoff_.Succeeded();
    FileDescriptor client(fd);
    // Its turn is over before its connection starts, so that the next connection
    // already finds another loop first.
    if (shared_) TakeTurns();
    if (!admission_.AdmitClient(peer)) return;
    admission_.Opened();
    // No option to set: the socket has its listener's (SetConnectionOptions).
    StartConnection(loop_, std::move(client), peer, setup_);
  }

  // The kernel wakes the first idle loop in the socket's queue of waiters: a loop that
  // has accepted goes to the back of it, so that the loops take turns.
  void TakeTurns() {
    loop_.Remove(fd_.get());
    if (Error e = Watch()) {
      Log(FormatMessage("Accept('%s'): %s", {address_, e.text()}));
      pause_.Arm(EventLoop::Clock::now() + backoff_.Failed());
    }
  }

  EventLoop& loop_;
  FileDescriptor fd_;
  const bool shared_;
  const std::string& address_;
  const ConnectionSetup& setup_;
  Admission& admission_;
  AcceptBackoff backoff_;
  LoopTimer pause_;  // armed while the socket is not watched
};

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
           unsigned threads, std::chrono::milliseconds drainTimeout, const std::string& metricsAddress,
           std::size_t metricsPerNameLimit) {
  // Everything below lives until the process ends: this function never returns.
  const unsigned cpus = EventLoopCount();
  const unsigned count = threads == 0 ? cpus : threads;
  EventLoops& loops = *new EventLoops(count, count <= cpus);
  Admission& admission = *new Admission(accept.maxConnections ? accept.maxConnections : DefaultMaxConnections(),
                                        accept.maxConnectionsPerClient);

  // The metrics listener first: once a TLS port accepts, the metrics port does too.
  if (!metricsAddress.empty()) {
    PageFacts facts{.listeners = bindAddrs, .tlsVersions = TlsVersionsText(tls)};
    for (const ActivatedSocket& socket : activated) facts.listeners.push_back(socket.address);
    StartMetrics(metricsAddress, loops, hosts, admission, std::move(facts), metricsPerNameLimit);
  }

  auto listen = [&](const std::string& address, std::vector<FileDescriptor> sockets, bool shared) {
    auto* setup = new ConnectionSetup{
        .listener = address, .tls = tls, .hosts = hosts, .limits = limits, .admission = &admission};
    // Each loop registers its socket itself; the next address (and the readiness notice)
    // waits until all of them accept.
    std::latch started(static_cast<std::ptrdiff_t>(sockets.size()));
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      auto* listener = new Listener(loops[i], std::move(sockets[i]), shared, address, *setup, admission);
      loops[i].Post([listener, &started] {
        listener->Start();
        started.count_down();
      });
    }
    started.wait();
  };
  // Listeners are opened in list order; each group accepts on its loops while the next
  // is opened, so a listener that fails later still ends the process.
  for (const std::string& address : bindAddrs) {
    Log(FormatMessage("Listening on %s...", {address}));
    Result<std::vector<FileDescriptor>> group = OpenListeners(loops.size(), address);
    if (!group) Fatal(FormatMessage("Listen('%s'): %s", {address, group.error().text()}));
    listen(address, std::move(*group), false);
  }
  // A socket handed over is one descriptor per address: every loop listens on a copy
  // of it, and the kernel wakes one loop per connection.
  for (const ActivatedSocket& socket : activated) {
    Log(FormatMessage("Listening on %s...", {socket.address}));
    Result<FileDescriptor> adopted = AdoptListener(socket.fd);
    if (!adopted) Fatal(FormatMessage("Listen('%s'): %s", {socket.address, adopted.error().text()}));
    std::vector<FileDescriptor> copies;
    for (std::size_t i = 1; i < loops.size(); ++i) {
      int copy = ::fcntl(adopted->get(), F_DUPFD_CLOEXEC, 0);
      if (copy < 0) Fatal(FormatMessage("Listen('%s'): %s", {socket.address, std::strerror(errno)}));
      copies.emplace_back(copy);
    }
    copies.insert(copies.begin(), std::move(*adopted));
    listen(socket.address, std::move(copies), true);
  }
  if (Error notified = NotifyServiceManager("READY=1"))
    Log(FormatMessage("Service manager: %s", {notified.text()}));
  StopOnSignal(loops, drainTimeout);
}

}  // namespace tolvex
