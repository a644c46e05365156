/*
 * Tests the copying of bytes between two streams at three levels. Scripted sources and recording
 * sinks drive CopyStream alone and show which reads, writes and shutdowns it makes. RelayOverTcp
 * then runs Relay between real loopback connections on a thread of its own, while the test plays
 * both far ends with blocking calls. The last tests throw inside coroutines and check that the
 * fault is counted and the loop goes on.
 */
#include "serving/detail/relay.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <stdexcept>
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
  // Must hold a step for every read that will be made, since ReadSome takes the front without
  // checking for an empty script. A script therefore ends with an end of stream, an error, or a
  // step the copy should not reach.
  std::deque<Step> script;
  int reads = 0;
  std::size_t largestBuffer = 0;

  asio::awaitable<Error> WaitReadable() { co_return Error(); }
  asio::awaitable<ReadResult> ReadSome(std::span<std::byte> buffer) {
    ++reads;
    largestBuffer = std::max(largestBuffer, buffer.size());
    Step step = script.front();
    script.pop_front();
    ReadResult result{.eof = step.eof};
    // The error does not replace the bytes: one result can carry both, and the copy has to deliver
    // the bytes before it stops.
    if (step.error) result.error = Error("read failed");
    if (step.fill > 0) {
      result.n = std::min(step.fill, buffer.size());
      std::memset(buffer.data(), 'f', result.n);
      // What did not fit goes back to the front as a smaller step. A fill of 100000 read through
      // 32768-byte buffers leaves 67232, then 34464, then 1696.
      if (step.fill > result.n) script.push_front(Step{.eof = step.eof, .fill = step.fill - result.n});
      // The end of stream is held back until the read that takes the last of the fill.
      result.eof = step.fill == result.n && step.eof;
    } else {
      // Text beyond the buffer is dropped, not kept for the next read as a fill is, so scripted
      // text has to be short.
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
  bool failShutdown = false;
  int shutdowns = 0;
  std::size_t buffersHeldAtShutdown = 0;  // relay buffers this thread held meanwhile

  asio::awaitable<Error> WriteAll(std::span<const std::byte> data) {
    // Recorded before the failure check, so a write that fails is still counted.
    writes.push_back(data.size());
    if (fail) co_return Error("write failed");
    got.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return Error();
  }
  asio::awaitable<Error> ShutdownWrite() {
    ++shutdowns;
    // The count is kept per thread, and RunCopy runs the copy on the test's own thread, so it is
    // read here, in the middle of the shutdown.
    buffersHeldAtShutdown = RelayBuffer::HeldOnThisThread();
    if (failShutdown) co_return Error("shutdown failed");
    co_return Error();
  }
};

// The copy's outcome: true when the source's end was passed on.
bool RunCopy(ScriptedSource& from, RecordingSink& to) {
  asio::io_context loop;
  std::optional<bool> outcome;
  // The clock's zero value stands for "nothing moved yet".
  std::chrono::steady_clock::time_point lastMoved{};
  asio::co_spawn(
      loop, [&]() -> asio::awaitable<void> { outcome = co_await CopyStream(from, to, lastMoved); },
      asio::detached);
  // Returns as soon as the copy is done; the two seconds only bound one that hangs.
  loop.run_for(2s);
  EXPECT_TRUE(outcome.has_value());
  // The time must be set exactly when a write was attempted, whether or not that write succeeded.
  EXPECT_EQ(lastMoved != std::chrono::steady_clock::time_point{}, !to.writes.empty());
  return outcome.value_or(false);
}

TEST(CopyStream, DeliversTheBytesOfTheLastReadThenPassesACleanEndOn) {
  using Step = ScriptedSource::Step;
  struct Case {
    const char* name;
    std::deque<Step> script;
    std::string delivered;
    int reads;
    bool passedOn;
  };
  // The reads column shows where the copy stops: an end or error that comes with bytes needs no
  // further read, and an empty read with neither flag is simply followed by another.
  const Case cases[] = {
      {"end of stream alone", {{"ab"}, {"cd"}, {.eof = true}}, "abcd", 3, true},
      {"bytes with the end of stream", {{"ab"}, {.bytes = "cd", .eof = true}}, "abcd", 2, true},
      {"bytes with an error", {{.bytes = "xyz", .error = true}}, "xyz", 1, false},
      {"an error alone", {{"a"}, {.error = true}}, "a", 2, false},
      {"an empty read is read again", {{""}, {"a"}, {""}, {.eof = true}}, "a", 4, true},
  };
  for (const Case& c : cases) {
    ScriptedSource from{.script = c.script};
    RecordingSink to;
    EXPECT_EQ(RunCopy(from, to), c.passedOn) << c.name;
    EXPECT_EQ(to.got, c.delivered) << c.name;
    EXPECT_EQ(from.reads, c.reads) << c.name;
    EXPECT_TRUE(from.script.empty()) << c.name;
    EXPECT_EQ(to.shutdowns, c.passedOn ? 1 : 0) << c.name << ": only a clean end is passed on";
  }
}

TEST(CopyStream, AFailedWriteOrShutdownIsAFailure) {
  // The second step must stay unread: after a failed write the source is not touched again and its
  // end is not passed on.
  ScriptedSource from{.script = {{"first"}, {"never read"}, {.eof = true}}};
  RecordingSink to{.fail = true};
  EXPECT_FALSE(RunCopy(from, to));
  EXPECT_EQ(from.reads, 1);
  // One write, of the five bytes of "first".
  EXPECT_EQ(to.writes, std::vector<std::size_t>{5});
  EXPECT_EQ(to.shutdowns, 0);

  ScriptedSource ends{.script = {{.eof = true}}};
  RecordingSink refuses{.failShutdown = true};
  EXPECT_FALSE(RunCopy(ends, refuses));
  EXPECT_EQ(refuses.shutdowns, 1);
}

TEST(CopyStream, MovesAtMost32KiBPerRead) {
  ScriptedSource from{.script = {{.eof = true, .fill = 100000}}};
  RecordingSink to;
  EXPECT_TRUE(RunCopy(from, to));
  EXPECT_EQ(from.largestBuffer, kRelayBufferSize);
  // Three full buffers make 98304 bytes, and 100000 - 98304 = 1696 remain for the last write.
  EXPECT_EQ(to.writes, (std::vector<std::size_t>{32768, 32768, 32768, 1696}));
  EXPECT_EQ(to.got, std::string(100000, 'f'));
}

// Passing the end on may wait (a close_notify to write): the buffer is given back first,
// so that a burst of connections closing at once does not hold one each.
TEST(CopyStream, PassesTheEndOnWithoutHoldingARelayBuffer) {
  using Step = ScriptedSource::Step;
  // The end arrives once with a short read and once with a read that fills the buffer exactly, at
  // 65536 bytes.
  for (std::deque<Step> script : {std::deque<Step>{{"ab"}, {.bytes = "cd", .eof = true}},
                                  std::deque<Step>{{.eof = true, .fill = 2 * kRelayBufferSize}}}) {
    ScriptedSource from{.script = script};
    RecordingSink to;
    EXPECT_TRUE(RunCopy(from, to));
    EXPECT_EQ(to.shutdowns, 1);
    EXPECT_EQ(to.buffersHeldAtShutdown, 0u);
  }
}

// Two TCP connections over loopback: the test holds the client's and the upstream's
// far ends (used blocking from test threads); the relay holds the near ends on a loop
// thread of its own, as a handler would, under the given limits.
class RelayOverTcp {
 public:
  explicit RelayOverTcp(RelayLimits limits = {}) {
    tcp::acceptor acceptor(loop_, {asio::ip::make_address("127.0.0.1"), 0});
    // Connecting and accepting one pair at a time makes sure that the first accepted socket
    // belongs to the client.
    client.connect(acceptor.local_endpoint());
    clientNear_ = acceptor.accept(relayLoop_);
    upstream.connect(acceptor.local_endpoint());
    upstreamNear_ = acceptor.accept(relayLoop_);
    // Only queues the coroutine. It starts when the thread below runs the loop, after both near
    // ends are in place.
    asio::co_spawn(
        relayLoop_,
        [this, limits]() -> asio::awaitable<void> {
          // The stream objects live in the coroutine, over sockets owned by this class, so the
          // sockets outlast the relay's use of them.
          TcpStream clientStream(clientNear_);
          TcpStream upstreamStream(upstreamNear_);
          // Stored before ended, so a test that has seen ended can rely on clean being final.
          clean = co_await Relay(clientStream, upstreamStream, limits);
          ended = true;
        },
        asio::detached);
    // The limit keeps a relay that never returns from blocking the join in the destructor for
    // good.
    relayThread_ = std::thread([this] { relayLoop_.run_for(30s); });
  }
  ~RelayOverTcp() {
    asio::error_code ignored;
    // Closing the far ends gives the relay something to end on. Its loop then runs out of work and
    // the thread can be joined; in the other order the join would wait for the 30 seconds.
    client.close(ignored);
    upstream.close(ignored);
    relayThread_.join();
  }

  // Whether sock's peer has ended its stream, waiting at most wait.
  static bool SeesEnd(tcp::socket& sock, std::chrono::milliseconds wait) {
    pollfd p{.fd = sock.native_handle(), .events = POLLIN};
    // Readable can mean bytes, an end or an error; the peek below tells them apart.
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    // Zero means the end of the stream. A waiting byte gives 1 and a reset -1, both answered with
    // false, and MSG_PEEK leaves the byte for a later read.
    return recv(sock.native_handle(), &c, 1, MSG_PEEK) == 0;
  }

  asio::io_context& relayLoop() { return relayLoop_; }

  bool WaitForEnd(std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (!ended && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return ended;
  }

 private:
  asio::io_context loop_;
  asio::io_context relayLoop_{1};

 public:
  // Declared after the loops and before the near ends and the thread: a socket needs its loop
  // built first, and destruction in reverse order closes the sockets before the loops go.
  tcp::socket client{loop_}, upstream{loop_};
  std::atomic<bool> ended{false};
  std::atomic<bool> clean{false};

 private:
  Socket clientNear_{relayLoop_}, upstreamNear_{relayLoop_};
  std::thread relayThread_;
};

std::string Pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  // The first term repeats every 256 bytes. Adding i / 4099 shifts the pattern as it goes on, so a
  // lost or repeated 32 KiB block shows, and the seed makes the two directions differ.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 4099) & 0xFF);
  return s;
}

TEST(Relay, LargeTransfersBothWaysArriveUnchanged) {
  RelayOverTcp r;
  const std::string up = Pattern(3 << 20, 1), down = Pattern(5 << 20, 2);
  std::string gotUp(up.size(), '\0'), gotDown(down.size(), '\0');
  // Both writes and both reads run at the same time. A blocking write of megabytes stalls once the
  // socket buffers are full, so one thread doing them in turn could wait forever.
  std::thread t1([&] { asio::write(r.client, asio::buffer(up)); });
  std::thread t2([&] { asio::write(r.upstream, asio::buffer(down)); });
  std::thread t3([&] { asio::read(r.upstream, asio::buffer(gotUp)); });
  asio::read(r.client, asio::buffer(gotDown));
  t1.join(), t2.join(), t3.join();
  // A plain comparison, so that a failure does not print megabytes of data.
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);
  EXPECT_FALSE(r.ended);
}

// Each side's end reaches the other side, whose own direction keeps running until it
// ends too; then the relay returns, having closed neither connection itself.
TEST(Relay, EachEndIsPassedOnAndTheOtherDirectionGoesOn) {
  for (bool clientFirst : {true, false}) {
    SCOPED_TRACE(clientFirst ? "client ends first" : "upstream ends first");
    RelayOverTcp r;
    tcp::socket& first = clientFirst ? r.client : r.upstream;
    tcp::socket& second = clientFirst ? r.upstream : r.client;
    asio::write(first, asio::buffer(std::string("last")));
    first.shutdown(tcp::socket::shutdown_send);
    std::string got(4, '\0');
    // Reads exactly the four bytes sent, so the only thing left for SeesEnd to find is the end.
    asio::read(second, asio::buffer(got));
    EXPECT_EQ(got, "last");
    EXPECT_TRUE(RelayOverTcp::SeesEnd(second, 2000ms)) << "the end was not passed on";
    EXPECT_FALSE(r.ended);

    asio::write(second, asio::buffer(std::string("late reply")));
    std::string late(10, '\0');
    asio::read(first, asio::buffer(late));
    EXPECT_EQ(late, "late reply");
    second.shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(r.WaitForEnd(5s));
    EXPECT_TRUE(r.clean);
    EXPECT_TRUE(RelayOverTcp::SeesEnd(first, 2000ms));
  }
}

// Relay buffers are held while bytes move: once both directions wait for input, the
// connection holds none, in a burst of full reads and after small exchanges alike.
TEST(Relay, AWaitingConnectionHoldsNoRelayBuffer) {
  RelayOverTcp r;
  const std::string burst = Pattern(1 << 20, 3);
  std::string got(burst.size(), '\0');
  // The burst is read while it is being written; 1 MiB may be more than the sockets and the relay
  // can hold.
  std::thread reader([&] { asio::read(r.client, asio::buffer(got)); });
  asio::write(r.upstream, asio::buffer(burst));
  reader.join();
  EXPECT_TRUE(got == burst);
  for (const char* message : {"ping", "a somewhat longer request line"}) {
    std::string echo(std::strlen(message), '\0');
    asio::write(r.client, asio::buffer(std::string(message)));
    asio::read(r.upstream, asio::buffer(echo));
    asio::write(r.upstream, asio::buffer(echo));
    asio::read(r.client, asio::buffer(echo));
    EXPECT_EQ(echo, message);
  }
  // Both directions have written everything they read and gone back to waiting.
  std::optional<std::size_t> held;
  // held is empty at first, which differs from 0, so the question is asked at least once. Bytes
  // can reach the far end just before the relay gives its buffer back, hence the retries.
  for (auto end = std::chrono::steady_clock::now() + 2s; held != 0u && std::chrono::steady_clock::now() < end;) {
    std::promise<std::size_t> answer;
    // Asked on the relay's thread because the count is per thread; on the test's thread it would
    // say nothing about the relay.
    asio::post(r.relayLoop(), [&] { answer.set_value(RelayBuffer::HeldOnThisThread()); });
    held = answer.get_future().get();
    if (held != 0u) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(held, 0u);
  EXPECT_FALSE(r.ended);
}

TEST(Relay, AResetOnEitherSideEndsBothAtOnce) {
  for (bool resetClient : {false, true}) {
    SCOPED_TRACE(resetClient ? "client resets" : "upstream resets");
    RelayOverTcp r;
    tcp::socket& reset = resetClient ? r.client : r.upstream;
    // Lingering for zero seconds makes close() drop the connection with a reset instead of ending
    // it in order.
    reset.set_option(asio::socket_base::linger(true, 0));
    reset.close();  // RST; the other side stays open and silent
    ASSERT_TRUE(r.WaitForEnd(2s)) << "the other direction still runs";
    EXPECT_FALSE(r.clean);
  }
}

TEST(Relay, AHalfClosedConnectionEndsAfterItsLimitWithoutBytes) {
  RelayOverTcp r(RelayLimits{.halfClose = 400ms});
  r.client.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(RelayOverTcp::SeesEnd(r.upstream, 2000ms));
  // Bytes keep the remaining direction alive past the limit...
  for (int i = 0; i < 6; ++i) {
    asio::write(r.upstream, asio::buffer(std::string("x")));
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_FALSE(r.ended) << "ended although bytes kept moving";
  // ...and without them it ends, as a failure.
  auto quiet = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.WaitForEnd(3s));
  // The last byte was sent about 150 ms before quiet was taken, so about 250 ms of the limit
  // remain. Asking for 200 allows some slack.
  EXPECT_GE(std::chrono::steady_clock::now() - quiet, 200ms);
  EXPECT_FALSE(r.clean);
}

TEST(Relay, TheIdleLimitEndsAConnectionWithoutBytesEitherWay) {
  // Neither side ends its stream here, so the half-close limit plays no part.
  RelayOverTcp r(RelayLimits{.idle = 300ms});
  asio::write(r.client, asio::buffer(std::string("ping")));
  std::string got(4, '\0');
  asio::read(r.upstream, asio::buffer(got));
  ASSERT_TRUE(r.WaitForEnd(3s));
  EXPECT_FALSE(r.clean);
}

}  // namespace
}  // namespace tolvex

namespace tolvex {
namespace {

// A stream whose reads throw, as a fault inside a stream would.
struct ThrowingStream {
  bool aborted = false;
  asio::awaitable<Error> WaitReadable() { co_return Error(); }
  asio::awaitable<ReadResult> ReadSome(std::span<std::byte>) {
    throw std::runtime_error("broken stream");
    // Never reached, but its co_return makes the function a coroutine, so the exception comes out
    // when the read is awaited and not from the call itself.
    co_return ReadResult{};
  }
  asio::awaitable<Error> WriteAll(std::span<const std::byte>) { co_return Error(); }
  asio::awaitable<Error> ShutdownWrite() { co_return Error(); }
  void Abort() { aborted = true; }
};

TEST(Relay, ADirectionThatThrowsIsLoggedCountedAndAbortsBoth) {
  asio::io_context loop;
  ThrowingStream client, upstream;
  std::optional<bool> clean;
  // The counter outlives a single test, so only its growth is compared.
  const std::uint64_t before = InternalErrorCount();
  asio::co_spawn(
      loop, [&]() -> asio::awaitable<void> { clean = co_await Relay(client, upstream); }, asio::detached);
  loop.run_for(2s);
  ASSERT_TRUE(clean.has_value());
  EXPECT_FALSE(*clean);
  EXPECT_TRUE(client.aborted && upstream.aborted);
  // Each direction reads from its own throwing stream, so there are two faults, one per direction.
  EXPECT_EQ(InternalErrorCount(), before + 2);  // one line per direction's fault
}

TEST(LogIfThrown, ATaskThatThrowsIsLoggedAndCountedAndTheLoopGoesOn) {
  asio::io_context loop;
  bool after = false;
  const std::uint64_t before = InternalErrorCount();
  asio::co_spawn(
      loop, []() -> asio::awaitable<void> {
        throw std::runtime_error("fault in a connection");
        co_return;
      },
      LogIfThrown{"192.0.2.1:443"});
  // Queued behind the task that throws, so it runs only if the exception did not escape from the
  // loop.
  asio::co_spawn(
      loop, [&]() -> asio::awaitable<void> {
        after = true;
        co_return;
      },
      LogIfThrown{"192.0.2.2:443"});
  loop.run_for(2s);
  EXPECT_TRUE(after);
  EXPECT_EQ(InternalErrorCount(), before + 1);
}

}  // namespace
}  // namespace tolvex
