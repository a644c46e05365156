/*
 * Runs a relay on a thread of its own, with the test acting as both client and upstream over
 * loopback sockets. The constructor opens the sockets, builds the setup and starts the thread,
 * which accepts clients and passes each to StartConnection. The loop and its connection list live
 * on that thread's stack; other threads reach them through atomic pointers and hand work over with
 * RunOnLoop. The free functions at the end let tests send, receive and see how a peer ended its
 * stream.
 */
#include "connection_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <future>
#include <stdexcept>

namespace tolvex::testing {
namespace {

// Answers at once with the same certificate for each hello, so the CertificateReady callback is
// never used.
CertificateSource Serving(ServedCertificatePtr cert) {
  return [cert](const ClientHelloSummary&, CertificateReady) -> std::optional<Result<ServedCertificatePtr>> {
    return Result<ServedCertificatePtr>(cert);
  };
}

void SetTimeouts(int fd, std::chrono::milliseconds timeout) {
  // Splits milliseconds into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

ConnectionFixture::ConnectionFixture(RelayLimits limits, int upstreams) {
  auto tls = TlsContext::New(Serving(SelfSignedCertificate("relay.test")));
  if (!tls) throw std::runtime_error(tls.error().text());
  tls_ = std::move(*tls);
  HostTable table;
  for (int i = 0; i < upstreams; ++i) {
    unsigned short port = 0;
    // The socket is opened first because the port it reports goes into the route.
    upstreams_.push_back(ListenLoopback(port));
    table[Name(i)] = ParseUpstreams("127.0.0.1:" + std::to_string(port)).value();
  }
  hosts_ = std::make_unique<LiveHostTable>(std::move(table));
  setup_ = std::make_unique<ConnectionSetup>(
      ConnectionSetup{.listener = "127.0.0.1:0", .tls = *tls_, .hosts = *hosts_, .limits = limits});
  listener_ = ListenLoopback(port_);
  // The acceptor calls accept4 until it fails; on a blocking listener that would stall the loop's
  // thread once the queue is empty.
  if (::fcntl(listener_.get(), F_SETFL, O_NONBLOCK) != 0) throw std::runtime_error("listener: O_NONBLOCK");
  acceptor_.fixture = this;
  thread_ = std::thread([this] { RunLoop(); });
  while (live_.load() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ConnectionFixture::~ConnectionFixture() {
  // What the test left open is cut, as a stop does.
  if (Live() > 0) RunOnLoop([this] { live_.load()->CutAll(); });
  (void)WaitForNoConnection(std::chrono::seconds(5));
  // Set only after the cut and the wait, which both need the loop still running.
  stop_ = true;
  thread_.join();
}

void ConnectionFixture::RunLoop() {
  Result<std::unique_ptr<EventLoop>> made = EventLoop::Make();
  if (!made) throw std::runtime_error(made.error().text());
  std::unique_ptr<EventLoop> loop = std::move(*made);
  LiveConnections live;
  live.AttachToThisThread();
  if (Error e = loop->Add(listener_.get(), acceptor_)) throw std::runtime_error(e.text());
  // Stored before live_, because the constructor waits for live_ alone and its callers then use
  // loop_ as well.
  loop_ = loop.get();
  live_ = &live;
  while (!stop_) loop->RunOnce(std::chrono::milliseconds(20));
  loop->Remove(listener_.get());
  // Work posted late (a test's last look) runs before the loop goes.
  loop->RunOnce(std::chrono::milliseconds(0));
  loop_ = nullptr;
}

void ConnectionFixture::Acceptor::OnEvents(std::uint32_t) {
  ConnectionFixture& f = *fixture;
  for (;;) {
    SocketAddress peer;
    // accept4 reads this as the room available and overwrites it with the address's real length.
    peer.length = sizeof peer.storage;
    int fd = ::accept4(f.listener_.get(), peer.data(), &peer.length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that left while queued says nothing about the next one in
      // the queue, so accepting goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // drained (EAGAIN), or a failure the next event retries
    }
    StartConnection(*f.loop_.load(), FileDescriptor(fd), peer, *f.setup_);
  }
}

std::unique_ptr<TlsTestClient> ConnectionFixture::Client(int upstream) {
  auto client = std::make_unique<TlsTestClient>(port_, TlsTestClient::Options{.serverName = Name(upstream)});
  // A failed handshake gives null, so callers test the pointer before using it.
  if (!client->Handshake()) return nullptr;
  return client;
}

FileDescriptor ConnectionFixture::AcceptUpstream(int upstream) {
  const int listener = upstreams_.at(upstream).get();
  // Limits the wait for the relay to connect to 10 s; an upstream index out of range has already
  // thrown in at().
  pollfd p{.fd = listener, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, 10000) != 1) return FileDescriptor();
  FileDescriptor fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (fd) SetTimeouts(fd.get(), std::chrono::seconds(10));
  return fd;
}

void ConnectionFixture::RunOnLoop(const std::function<void()>& f) {
  // Shared with the posted lambda, so the promise still exists if f runs after the wait below has
  // given up. Calling this from the loop's own thread would block the thread that has to run f.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  loop_.load()->Post([f, done] {
    f();
    done->set_value();
  });
  if (ran.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    throw std::runtime_error("the loop did not run posted work in 10 s");
}

std::size_t ConnectionFixture::RelayBuffersHeld() {
  std::size_t held = 0;
  // The count belongs to the calling thread, so the test's thread would read its own instead of
  // the loop's.
  RunOnLoop([&held] { held = RelayBuffer::HeldOnThisThread(); });
  return held;
}

std::size_t ConnectionFixture::OutboxesHeld() {
  std::size_t held = 0;
  RunOnLoop([&held] { held = OutboxBuffer::HeldOnThisThread(); });
  return held;
}

bool ConnectionFixture::WaitForNoConnection(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (Live() > 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string PeerEnd(int fd, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  char skip[16384];
  for (;;) {
    // Recomputed each round against one deadline, so a peer that keeps sending cannot stretch the
    // wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "open";
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "open";
    // MSG_DONTWAIT keeps a wakeup without data from blocking past the deadline.
    ssize_t n = ::recv(fd, skip, sizeof skip, MSG_DONTWAIT);
    if (n == 0) return "end";
    if (n < 0 && errno == ECONNRESET) return "reset";
    if (n < 0 && errno != EAGAIN && errno != EINTR) return std::string("error ") + std::to_string(errno);
  }
}

bool ResetAfterEnd(int fd, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Once the stream has ended, recv keeps returning 0, so the kernel's connection state is
    // polled instead.
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    if (info.tcpi_state == TCP_CLOSE) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Reset(int fd) {
  // On, with zero seconds: nothing happens until the descriptor is closed, which then discards
  // unsent data.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

bool SendAll(int fd, const std::string& data) {
  for (std::size_t sent = 0; sent < data.size();) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string ReceiveExactly(int fd, std::size_t n) {
  std::string got(n, '\0');
  std::size_t have = 0;
  while (have < n) {
    ssize_t r = ::recv(fd, got.data() + have, n - have, 0);
    if (r <= 0) break;
    have += static_cast<std::size_t>(r);
  }
  // Cuts the string to what arrived, so a short result tells the caller of an end, error or
  // timeout.
  got.resize(have);
  return got;
}

int OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  ::closedir(dir);
  // With three descriptors open before the call, the loop counts four and this gives three.
  return n - 1;  // the directory's own descriptor
}

}  // namespace tolvex::testing
