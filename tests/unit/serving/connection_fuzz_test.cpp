// Many connections through StartConnection at once, each driven by a random script of
// partial writes and reads on both sides, pauses, ends, resets and waits past the relay's
// limits. Whatever the script, every byte that arrives is the next one sent, an end that
// is clean delivers everything before it, every connection ends, and afterwards the loop
// holds no connection, no buffer and no descriptor more than before.
//
// The seed is random unless TOLVEX_FUZZ_SEED gives it, and is printed with every
// failure; TOLVEX_LONG_FUZZ=1 runs ten times as many connections.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "connection_fixture.h"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionFixture;
using testing::Pattern;
using testing::TlsTestClient;
using Clock = std::chrono::steady_clock;

constexpr auto kIdle = 500ms;
constexpr auto kHalfClose = 300ms;
constexpr std::size_t kMostUnread = 64 * 1024;  // per direction, so that a blocking write never waits long
constexpr std::size_t kMostSent = 512 * 1024;   // per direction and connection
constexpr auto kEndWait = 10s;                  // for a side to see the end

enum class Act {
  kClientWrite,
  kUpstreamWrite,
  kClientRead,
  kUpstreamRead,
  kPause,
  kClientCloseNotify,
  kClientFin,
  kUpstreamFin,
  kClientReset,
  kUpstreamReset,
  kExpire,
};

// How one side's stream ended, as that side saw it.
enum class Seen { kOpen, kCleanEnd, kAbort };

struct Failures {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
};

class Driver {
 public:
  Driver(ConnectionFixture& f, int route, unsigned seed, Failures& failures)
      : f_(f), route_(route), seed_(seed), random_(seed), failures_(failures) {}

  void Run() {
    toUpstream_ = Pattern(kMostSent, seed_ * 2);
    toClient_ = Pattern(kMostSent, seed_ * 2 + 1);
    client_ = f_.Client(route_);
    if (!client_) return Fail("client handshake failed");
    up_ = f_.AcceptUpstream(route_);
    if (!up_) return Fail("no upstream connection");
    // A first exchange: the relay has connected before the script acts on the upstream
    // (a reset before that is a failed connect, which ends the client cleanly).
    ClientWrite(Upto(1000));
    UpstreamRead(sentUp_);
    const int steps = 4 + static_cast<int>(random_() % 24);
    bool terminal = false;
    for (int i = 0; i < steps && !broken_ && !terminal; ++i) terminal = Step();
    if (!terminal && !broken_) EndBoth();
    Drain();
  }

 private:
  std::size_t Upto(std::size_t most) { return 1 + random_() % most; }

  // One random action that the state allows; true when it ends the script.
  bool Step() {
    for (;;) {
      switch (static_cast<Act>(random_() % 11)) {
        case Act::kClientWrite:
          if (clientEnded_ || sentUp_ - gotUp_ >= kMostUnread || sentUp_ >= kMostSent) continue;
          ClientWrite(std::min({Upto(20000), kMostUnread - (sentUp_ - gotUp_), kMostSent - sentUp_}));
          return false;
        case Act::kUpstreamWrite:
          if (upstreamEnded_ || sentDown_ - gotDown_ >= kMostUnread || sentDown_ >= kMostSent) continue;
          UpstreamWrite(std::min({Upto(40000), kMostUnread - (sentDown_ - gotDown_), kMostSent - sentDown_}));
          return false;
        case Act::kClientRead:
          if (sentDown_ == gotDown_) continue;
          ClientRead(Upto(sentDown_ - gotDown_));
          return false;
        case Act::kUpstreamRead:
          if (sentUp_ == gotUp_) continue;
          UpstreamRead(Upto(sentUp_ - gotUp_));
          return false;
        case Act::kPause:  // a slow reader or writer, well inside the limits
          std::this_thread::sleep_for(std::chrono::milliseconds(random_() % 30));
          return false;
        case Act::kClientCloseNotify:
        case Act::kClientFin:
          if (clientEnded_) continue;
          clientEnded_ = true;
          if (random_() % 2) {
            SSL_shutdown(client_->ssl());
            ERR_clear_error();
          } else {
            ::shutdown(client_->fd(), SHUT_WR);
          }
          return false;
        case Act::kUpstreamFin:
          if (upstreamEnded_) continue;
          upstreamEnded_ = true;
          ::shutdown(up_.get(), SHUT_WR);
          return false;
        case Act::kClientReset:
          if (random_() % 3) continue;  // rarer than the others
          testing::Reset(client_->fd());
          client_.reset();
          clientReset_ = true;
          return true;
        case Act::kUpstreamReset:
          if (random_() % 3) continue;
          testing::Reset(up_.get());
          up_.reset();
          upstreamReset_ = true;
          return true;
        case Act::kExpire:
          if (random_() % 3) continue;
          // Nothing moves for longer than the limit in force.
          std::this_thread::sleep_for((clientEnded_ || upstreamEnded_ ? kHalfClose : kIdle) + 200ms);
          expired_ = true;
          return true;
      }
    }
  }

  void ClientWrite(std::size_t n) {
    if (!client_->Write(toUpstream_.substr(sentUp_, n))) {
      broken_ = true;
      return;
    }
    sentUp_ += n;
  }

  void UpstreamWrite(std::size_t n) {
    if (!testing::SendAll(up_.get(), toClient_.substr(sentDown_, n))) {
      broken_ = true;
      return;
    }
    sentDown_ += n;
  }

  void ClientRead(std::size_t n) {
    while (n > 0) {
      std::optional<std::string> got = client_->Read(n);
      if (!got) {
        broken_ = true;
        return;
      }
      CheckDown(*got);
      n -= got->size();
    }
  }

  void UpstreamRead(std::size_t n) {
    std::string got = testing::ReceiveExactly(up_.get(), n);
    CheckUp(got);
    if (got.size() < n) broken_ = true;
  }

  void CheckDown(const std::string& got) {
    if (got.size() > sentDown_ - gotDown_ || toClient_.compare(gotDown_, got.size(), got) != 0)
      Fail("the client got bytes that were not the next ones sent, at " + std::to_string(gotDown_));
    gotDown_ += got.size();
  }
  void CheckUp(const std::string& got) {
    if (got.size() > sentUp_ - gotUp_ || toUpstream_.compare(gotUp_, got.size(), got) != 0)
      Fail("the upstream got bytes that were not the next ones sent, at " + std::to_string(gotUp_));
    gotUp_ += got.size();
  }

  void EndBoth() {
    if (!clientEnded_) {
      clientEnded_ = true;
      SSL_shutdown(client_->ssl());
      ERR_clear_error();
    }
    if (!upstreamEnded_) {
      upstreamEnded_ = true;
      ::shutdown(up_.get(), SHUT_WR);
    }
  }

  // Reads what is left on each side until it sees the end, then checks the outcome.
  void Drain() {
    Seen client = client_ ? DrainClient() : Seen::kAbort;
    Seen upstream = up_ ? DrainUpstream() : Seen::kAbort;
    if (client == Seen::kOpen) Fail("the client never saw the end");
    if (upstream == Seen::kOpen) Fail("the upstream never saw the end");
    // A clean end comes after everything sent before it.
    if (client == Seen::kCleanEnd && gotDown_ != sentDown_)
      Fail("close_notify after " + std::to_string(gotDown_) + " of " + std::to_string(sentDown_) + " bytes");
    if (upstream == Seen::kCleanEnd && gotUp_ != sentUp_)
      Fail("FIN after " + std::to_string(gotUp_) + " of " + std::to_string(sentUp_) + " bytes");
    // A reset, or a limit run out, before a side ended is passed on as an abort.
    if ((upstreamReset_ || expired_) && !upstreamEnded_ && client == Seen::kCleanEnd)
      Fail("close_notify although the upstream's stream was cut");
    if ((clientReset_ || expired_) && !clientEnded_ && upstream == Seen::kCleanEnd)
      Fail("a FIN to the upstream although the client's stream was cut");
    // Nothing cut it: both ends are clean.
    if (!broken_ && !clientReset_ && !upstreamReset_ && !expired_ &&
        (client != Seen::kCleanEnd || upstream != Seen::kCleanEnd))
      Fail("a connection that both sides ended cleanly was aborted");
  }

  Seen DrainClient() {
    const auto end = Clock::now() + kEndWait;
    std::vector<char> buffer(65536);
    for (;;) {
      if (SSL_pending(client_->ssl()) == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd p{.fd = client_->fd(), .events = POLLIN, .revents = 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return Seen::kOpen;
      }
      std::size_t n = 0;
      if (SSL_read_ex(client_->ssl(), buffer.data(), buffer.size(), &n) == 1) {
        CheckDown(std::string(buffer.data(), n));
        continue;
      }
      const int error = SSL_get_error(client_->ssl(), 0);
      ERR_clear_error();
      if (error == SSL_ERROR_WANT_READ) continue;
      return error == SSL_ERROR_ZERO_RETURN ? Seen::kCleanEnd : Seen::kAbort;
    }
  }

  Seen DrainUpstream() {
    const auto end = Clock::now() + kEndWait;
    std::vector<char> buffer(65536);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      pollfd p{.fd = up_.get(), .events = POLLIN, .revents = 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return Seen::kOpen;
      ssize_t n = ::recv(up_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0) {
        CheckUp(std::string(buffer.data(), static_cast<std::size_t>(n)));
        continue;
      }
      if (n == 0) return Seen::kCleanEnd;
      if (errno == EAGAIN || errno == EINTR) continue;
      return Seen::kAbort;
    }
  }

  void Fail(const std::string& what) {
    failures_.Add("connection seed " + std::to_string(seed_) + ": " + what);
    broken_ = true;
  }

  ConnectionFixture& f_;
  const int route_;
  const unsigned seed_;
  std::mt19937 random_;
  Failures& failures_;
  std::string toUpstream_, toClient_;
  std::unique_ptr<TlsTestClient> client_;
  FileDescriptor up_;
  std::size_t sentUp_ = 0, gotUp_ = 0, sentDown_ = 0, gotDown_ = 0;
  bool clientEnded_ = false, upstreamEnded_ = false;
  bool clientReset_ = false, upstreamReset_ = false, expired_ = false, broken_ = false;
};

unsigned FuzzSeed() {
  if (const char* given = std::getenv("TOLVEX_FUZZ_SEED"))
    return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
  return std::random_device{}();
}

TEST(ConnectionFuzz, RandomSchedulesLoseNothingAndLeaveNothingBehind) {
  const unsigned seed = FuzzSeed();
  const bool long_ =
      std::getenv("TOLVEX_LONG_FUZZ") != nullptr && std::string(std::getenv("TOLVEX_LONG_FUZZ")) == "1";
  const int connections = long_ ? 2000 : 200;
  constexpr int kDrivers = 8;
  SCOPED_TRACE("TOLVEX_FUZZ_SEED=" + std::to_string(seed));
  Failures failures;
  {
    ConnectionFixture f(RelayLimits{.halfClose = kHalfClose, .idle = kIdle}, kDrivers);
    const int descriptors = testing::OpenDescriptors();
    std::vector<std::thread> drivers;
    for (int d = 0; d < kDrivers; ++d) {
      drivers.emplace_back([&, d] {
        for (int i = d; i < connections; i += kDrivers) {
          Driver driver(f, d, seed + static_cast<unsigned>(i) * 7919u, failures);
          driver.Run();
        }
      });
    }
    for (std::thread& t : drivers) t.join();
    EXPECT_TRUE(f.WaitForNoConnection(10s)) << f.Live() << " connections still open";
    EXPECT_EQ(f.RelayBuffersHeld(), 0u);
    EXPECT_EQ(f.OutboxesHeld(), 0u);
    EXPECT_EQ(testing::OpenDescriptors(), descriptors);
  }
  std::lock_guard lock(failures.mu);
  for (const std::string& line : failures.lines) ADD_FAILURE() << line;
}

}  // namespace
}  // namespace tolvex
