#include "serving/relay.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace tolvex {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A source that replays a script of reads; each step gives its bytes (at most what
// fits) and its end of stream or error. fill > 0 steps fill the whole buffer instead.
struct ScriptedSource {
  struct Step {
    std::string bytes;
    bool eof = false;
    bool error = false;
    std::size_t fill = 0;
  };
  std::deque<Step> script;
  int reads = 0;
  std::size_t largestBuffer = 0;

  asio::awaitable<ReadResult> ReadSome(std::span<std::byte> buffer) {
    ++reads;
    largestBuffer = std::max(largestBuffer, buffer.size());
    Step step = script.front();
    script.pop_front();
    ReadResult result{.eof = step.eof};
    if (step.error) result.error = Error("read failed");
    if (step.fill > 0) {
      result.n = std::min(step.fill, buffer.size());
      std::memset(buffer.data(), 'f', result.n);
      if (step.fill > result.n) script.push_front(Step{.eof = step.eof, .fill = step.fill - result.n});
      result.eof = step.fill == result.n && step.eof;
    } else {
      result.n = std::min(step.bytes.size(), buffer.size());
      std::memcpy(buffer.data(), step.bytes.data(), result.n);
    }
    co_return result;
  }
};

struct RecordingSink {
  std::string got;
  std::vector<std::size_t> writes;
  bool fail = false;

  asio::awaitable<Error> WriteAll(std::span<const std::byte> data) {
    writes.push_back(data.size());
    if (fail) co_return Error("write failed");
    got.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return Error();
  }
};

void RunCopy(ScriptedSource& from, RecordingSink& to) {
  asio::io_context loop;
  bool done = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        co_await CopyStream(from, to);
        done = true;
      },
      asio::detached);
  loop.run_for(2s);
  ASSERT_TRUE(done);
}

TEST(CopyStream, DeliversTheBytesOfTheLastReadBeforeEnding) {
  using Step = ScriptedSource::Step;
  struct Case {
    const char* name;
    std::deque<Step> script;
    std::string delivered;
    int reads;
  };
  const Case cases[] = {
      {"end of stream alone", {{"ab"}, {"cd"}, {.eof = true}}, "abcd", 3},
      {"bytes with the end of stream", {{"ab"}, {.bytes = "cd", .eof = true}}, "abcd", 2},
      {"bytes with an error", {{.bytes = "xyz", .error = true}}, "xyz", 1},
      {"an error alone", {{"a"}, {.error = true}}, "a", 2},
      {"an empty read is read again", {{""}, {"a"}, {""}, {.eof = true}}, "a", 4},
  };
  for (const Case& c : cases) {
    ScriptedSource from{.script = c.script};
    RecordingSink to;
    RunCopy(from, to);
    EXPECT_EQ(to.got, c.delivered) << c.name;
    EXPECT_EQ(from.reads, c.reads) << c.name;
    EXPECT_TRUE(from.script.empty()) << c.name;
  }
}

TEST(CopyStream, AFailedWriteEndsTheCopy) {
  ScriptedSource from{.script = {{"first"}, {"never read"}, {.eof = true}}};
  RecordingSink to{.fail = true};
  RunCopy(from, to);
  EXPECT_EQ(from.reads, 1);
  EXPECT_EQ(to.writes, std::vector<std::size_t>{5});
}

TEST(CopyStream, MovesAtMost32KiBPerRead) {
  ScriptedSource from{.script = {{.eof = true, .fill = 100000}}};
  RecordingSink to;
  RunCopy(from, to);
  EXPECT_EQ(from.largestBuffer, kRelayBufferSize);
  EXPECT_EQ(to.writes, (std::vector<std::size_t>{32768, 32768, 32768, 1696}));
  EXPECT_EQ(to.got, std::string(100000, 'f'));
}

// Two TCP connections over loopback: the test holds the client's and the upstream's
// far ends (used blocking from test threads); the relay holds the near ends on a loop
// thread of its own, as a handler would.
class RelayOverTcp : public testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(loop_, {asio::ip::make_address("127.0.0.1"), 0});
    client_.connect(acceptor.local_endpoint());
    clientNear_ = acceptor.accept(relayLoop_);
    upstream_.connect(acceptor.local_endpoint());
    upstreamNear_ = acceptor.accept(relayLoop_);
    asio::co_spawn(
        relayLoop_,
        [this]() -> asio::awaitable<void> {
          TcpStream client(clientNear_);
          TcpStream upstream(upstreamNear_);
          co_await Relay(client, upstream);
          relayEnded_ = true;
        },
        asio::detached);
    relayThread_ = std::thread([this] { relayLoop_.run_for(30s); });
  }
  void TearDown() override {
    asio::error_code ignored;
    client_.close(ignored);
    upstream_.close(ignored);
    relayThread_.join();
  }

  // Whether sock's peer has ended its stream, waiting at most wait.
  static bool SeesEnd(tcp::socket& sock, std::chrono::milliseconds wait) {
    pollfd p{.fd = sock.native_handle(), .events = POLLIN};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return recv(sock.native_handle(), &c, 1, MSG_PEEK) == 0;
  }

  bool WaitForRelayEnd(std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (!relayEnded_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return relayEnded_;
  }

  asio::io_context loop_;
  asio::io_context relayLoop_{1};
  tcp::socket client_{loop_}, upstream_{loop_};
  tcp::socket clientNear_{relayLoop_}, upstreamNear_{relayLoop_};
  std::atomic<bool> relayEnded_{false};
  std::thread relayThread_;
};

std::string Pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 4099) & 0xFF);
  return s;
}

TEST_F(RelayOverTcp, LargeTransfersBothWaysArriveUnchanged) {
  const std::string up = Pattern(3 << 20, 1), down = Pattern(5 << 20, 2);
  std::string gotUp(up.size(), '\0'), gotDown(down.size(), '\0');
  std::thread t1([&] { asio::write(client_, asio::buffer(up)); });
  std::thread t2([&] { asio::write(upstream_, asio::buffer(down)); });
  std::thread t3([&] { asio::read(upstream_, asio::buffer(gotUp)); });
  asio::read(client_, asio::buffer(gotDown));
  t1.join(), t2.join(), t3.join();
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);
  EXPECT_FALSE(relayEnded_);
}

TEST_F(RelayOverTcp, TheClientsEndIsNotPassedOn) {
  client_.shutdown(tcp::socket::shutdown_send);
  EXPECT_FALSE(SeesEnd(upstream_, 200ms)) << "the upstream must not be shut down";
  EXPECT_FALSE(relayEnded_);

  // The other direction keeps running.
  asio::write(upstream_, asio::buffer(std::string("late reply")));
  std::string got(10, '\0');
  asio::read(client_, asio::buffer(got));
  EXPECT_EQ(got, "late reply");

  // Both directions ended: the relay returns, and it closed neither connection itself.
  upstream_.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(WaitForRelayEnd(5s));
  EXPECT_FALSE(SeesEnd(client_, 100ms));
  EXPECT_FALSE(SeesEnd(upstream_, 100ms));
}

TEST_F(RelayOverTcp, TheUpstreamsEndIsNotPassedOn) {
  asio::write(upstream_, asio::buffer(std::string("bye")));
  upstream_.shutdown(tcp::socket::shutdown_send);
  std::string got(3, '\0');
  asio::read(client_, asio::buffer(got));
  EXPECT_EQ(got, "bye");
  EXPECT_FALSE(SeesEnd(client_, 200ms)) << "the client must not be told";

  asio::write(client_, asio::buffer(std::string("still here")));
  std::string gotUp(10, '\0');
  asio::read(upstream_, asio::buffer(gotUp));
  EXPECT_EQ(gotUp, "still here");
  EXPECT_FALSE(relayEnded_);
  client_.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(WaitForRelayEnd(5s));
}

TEST_F(RelayOverTcp, AResetUpstreamEndsItsDirection) {
  upstream_.set_option(asio::socket_base::linger(true, 0));
  upstream_.close();  // RST
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(relayEnded_) << "the client's direction still runs";
  // The next write towards the reset upstream fails and ends the other direction.
  asio::error_code ec;
  for (int i = 0; i < 50 && !relayEnded_; ++i) {
    asio::write(client_, asio::buffer(std::string("data")), ec);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(WaitForRelayEnd(5s));
}

}  // namespace
}  // namespace tolvex
