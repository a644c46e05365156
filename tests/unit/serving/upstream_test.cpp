#include "serving/upstream.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ParseUpstreams, OneAddressIsTakenAsItIsAndAListEntryByEntry) {
  for (const char* one : {"127.0.0.1:80", "no-port", "", "[::1]:https"}) {
    auto group = ParseUpstreams(one);
    ASSERT_TRUE(group) << one;
    ASSERT_EQ((*group)->size(), 1u);
    EXPECT_EQ((**group)[0].address(), one);
    EXPECT_EQ((*group)->text(), one);
  }
  auto list = ParseUpstreams("127.0.0.1:80,[::1]:8080,localhost:http");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ((*list)->size(), 3u);
  EXPECT_EQ((**list)[1].address(), "[::1]:8080");
  EXPECT_EQ((**list)[2].address(), "localhost:http");
  EXPECT_EQ((*list)->text(), "127.0.0.1:80,[::1]:8080,localhost:http");
  std::string most;
  for (int i = 1; i <= 64; ++i) most += (i > 1 ? ",h:" : "h:") + std::to_string(i);
  EXPECT_TRUE(ParseUpstreams(most));
  EXPECT_EQ(ParseUpstreams(most + ",h:65").error().text(), "more than 64 upstreams");
  EXPECT_EQ(ParseUpstreams("h:1,h:notaport").error().text(), "upstream 'h:notaport': unknown port \"notaport\"");
  EXPECT_EQ(ParseUpstreams("h:1,h").error().text(), "upstream 'h': address h: missing port in address");
}

TEST(Upstream, DownAfterAFailureThenOneTrialAfterTheDownTime) {
  Upstream up("u:1");
  const Clock::time_point t0 = Clock::now();
  EXPECT_TRUE(up.TakeTurn(t0, 10s));
  EXPECT_FALSE(up.Connected()) << "it was up";
  EXPECT_TRUE(up.Failed(t0, 10s)) << "up until now: a down line";
  EXPECT_TRUE(up.Down());
  EXPECT_FALSE(up.TakeTurn(t0 + 9s, 10s));
  // Down time over: one connection takes the trial, another does not.
  EXPECT_TRUE(up.TakeTurn(t0 + 10s, 10s));
  EXPECT_FALSE(up.TakeTurn(t0 + 10s, 10s));
  EXPECT_FALSE(up.Failed(t0 + 11s, 10s)) << "the trial failed: still down, no new line";
  EXPECT_FALSE(up.TakeTurn(t0 + 19s, 10s));
  EXPECT_TRUE(up.TakeTurn(t0 + 20s, 10s));
  EXPECT_TRUE(up.Connected()) << "back: an up line";
  EXPECT_FALSE(up.Down());
  EXPECT_TRUE(up.TakeTurn(t0 + 20s, 10s));
  EXPECT_EQ(up.Connections(), 2u);
  EXPECT_EQ(up.ConnectFailures(), 2u);
}

TEST(Upstream, ManyThreadsFailingAtOnceGiveOneDownAndOneTrial) {
  Upstream up("u:1");
  const Clock::time_point t0 = Clock::now();
  std::atomic<int> downLines{0}, trials{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) {
        if (up.Failed(t0, 10s)) ++downLines;
      }
      if (up.TakeTurn(t0 + 10s, 10s)) ++trials;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(downLines.load(), 1);
  EXPECT_EQ(trials.load(), 1);
  EXPECT_EQ(up.ConnectFailures(), 8000u);
}

TEST(UpstreamGroup, TurnsGoRoundTheList) {
  auto group = ParseUpstreams("a:1,b:2,c:3");
  ASSERT_TRUE(group);
  std::vector<std::size_t> turns;
  for (int i = 0; i < 6; ++i) turns.push_back((*group)->NextTurn());
  EXPECT_EQ(turns, (std::vector<std::size_t>{0, 1, 2, 0, 1, 2}));
}

}  // namespace
}  // namespace tolvex
