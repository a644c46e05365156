// The event loop's timers, posted work and deferred destruction.
#include "serving/detail/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "tls_test_support.h"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

std::unique_ptr<EventLoop> NewLoop() {
  auto loop = EventLoop::Make();
  EXPECT_TRUE(loop.ok());
  return std::move(loop).value();
}

// A timer that notes its firing in a shared list.
struct Noted {
  Noted(EventLoop& loop, std::vector<int>& fired, int id) : fired(fired), id(id), timer(loop, &Fire, this) {}
  static void Fire(void* self) {
    auto* n = static_cast<Noted*>(self);
    n->fired.push_back(n->id);
  }
  std::vector<int>& fired;
  int id;
  LoopTimer timer;
};

TEST(EventLoop, TimersFireInDeadlineOrderAndARearmedOneMoves) {
  auto loop = NewLoop();
  std::vector<int> fired;
  Noted late(*loop, fired, 3), early(*loop, fired, 1), middle(*loop, fired, 2), moved(*loop, fired, 4);
  const Clock::time_point now = Clock::now();
  late.timer.Arm(now + 60ms);
  middle.timer.Arm(now + 40ms);
  early.timer.Arm(now + 20ms);
  moved.timer.Arm(now + 10ms);
  moved.timer.Arm(now + 80ms);  // moves behind the others, and fires once
  EXPECT_EQ(moved.timer.when(), now + 80ms);
  ASSERT_TRUE(testing::RunLoopUntil(
      *loop, [&] { return fired.size() == 4; }, 5s));
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_GE(Clock::now(), now + 80ms) << "a timer fired before its deadline";
  for (Noted* n : {&late, &early, &middle, &moved}) EXPECT_FALSE(n->timer.armed());
  loop->RunOnce(0ms);
  EXPECT_EQ(fired.size(), 4u) << "a timer fired twice";
}

// Random arms, re-arms, disarms and destructions of 1000 timers against a model: the
// armed ones fire once each, in deadline order, and the others never.
TEST(EventLoop, TheTimerHeapMatchesAModelUnderRandomArmsAndDisarms) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto loop = NewLoop();
  std::vector<int> fired;
  constexpr int kTimers = 1000;
  std::vector<std::unique_ptr<Noted>> timers(kTimers);
  std::map<int, Clock::time_point> model;  // id -> deadline of the armed ones
  // Deadlines in the past, each distinct (the id breaks ties), so that one wake-up fires
  // every armed timer and the order is fixed.
  const Clock::time_point base = Clock::now() - 1h;
  auto deadline = [&](int id) {
    return base + std::chrono::microseconds(random() % 1000000) * 1000 + std::chrono::nanoseconds(id);
  };
  for (int i = 0; i < kTimers; ++i) timers[i] = std::make_unique<Noted>(*loop, fired, i);
  for (int step = 0; step < 20000; ++step) {
    const int id = static_cast<int>(random() % kTimers);
    switch (random() % 4) {
      case 0:
      case 1: {  // arm, or re-arm
        Clock::time_point when = deadline(id);
        timers[id]->timer.Arm(when);
        model[id] = when;
        break;
      }
      case 2:
        timers[id]->timer.Disarm();
        model.erase(id);
        break;
      case 3:  // the owner goes
        timers[id] = std::make_unique<Noted>(*loop, fired, id);
        model.erase(id);
        break;
    }
    ASSERT_EQ(timers[id]->timer.armed(), model.contains(id));
  }
  std::vector<std::pair<Clock::time_point, int>> expected;
  for (const auto& [id, when] : model) expected.emplace_back(when, id);
  std::sort(expected.begin(), expected.end());
  loop->RunOnce(0ms);
  ASSERT_EQ(fired.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(fired[i], expected[i].second) << "at " << i;
  for (const auto& t : timers) EXPECT_FALSE(t->timer.armed());
}

TEST(EventLoop, WorkPostedFromEightThreadsRunsOnceEachOnTheLoopThread) {
  auto loop = NewLoop();
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<int> ran(kThreads * kEach, 0);  // touched on the loop's thread only
  int total = 0;
  bool elsewhere = false;
  const std::thread::id loopThread = std::this_thread::get_id();
  std::atomic<bool> go{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        loop->Post([&, slot = t * kEach + i] {
          ++ran[slot];
          ++total;
          if (std::this_thread::get_id() != loopThread || EventLoop::OfThisThread() != loop.get())
            elsewhere = true;
        });
      }
    });
  }
  go = true;
  const bool all = testing::RunLoopUntil(
      *loop, [&] { return total == kThreads * kEach; }, 20s);
  for (std::thread& t : posters) t.join();
  loop->RunOnce(0ms);
  EXPECT_TRUE(all);
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), 1), kThreads * kEach);
}

// Objects doomed during a wake-up outlive the rest of its events, its timers and its
// posted work; one destroyed may doom another, which goes in the same wake-up.
TEST(EventLoop, DestroyLaterRunsAfterTheWakeUpsEventsTimersAndPostedWork) {
  auto loop = NewLoop();
  struct Object {
    bool destroyed = false;
    Object* next = nullptr;  // doomed by this one's destruction
    EventLoop* loop = nullptr;
  };
  Object second, first{.next = &second};
  first.loop = second.loop = loop.get();
  auto destroy = [](void* p) {
    auto* o = static_cast<Object*>(p);
    o->destroyed = true;
    if (o->next != nullptr)
      o->loop->DestroyLater(
          o->next, +[](void* q) { static_cast<Object*>(q)->destroyed = true; });
  };
  struct Side final : Watcher {
    void OnEvents(std::uint32_t) override {
      ++events;
      if (!*doomed) loop->DestroyLater(object, destroy);
      *doomed = true;
      if (object->destroyed) sawDestroyed = true;
    }
    EventLoop* loop;
    Object* object;
    void (*destroy)(void*);
    bool* doomed;
    int events = 0;
    bool sawDestroyed = false;
  };
  int pairs[2][2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pairs[0]), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pairs[1]), 0);
  Side a, b;
  a.loop = b.loop = loop.get();
  a.object = b.object = &first;
  a.destroy = b.destroy = destroy;
  bool doomed = false;
  a.doomed = b.doomed = &doomed;
  ASSERT_FALSE(loop->Add(pairs[0][0], a));
  ASSERT_FALSE(loop->Add(pairs[1][0], b));
  bool timerSawDestroyed = true, postSawDestroyed = true;
  struct Check {
    bool* saw;
    Object* object;
  } check{&timerSawDestroyed, &first};
  LoopTimer timer(
      *loop, +[](void* c) { *static_cast<Check*>(c)->saw = static_cast<Check*>(c)->object->destroyed; },
      &check);
  timer.Arm(Clock::now() - 1ms);
  loop->Post([&] { postSawDestroyed = first.destroyed; });
  loop->RunOnce(1000ms);  // both sockets report output room at once
  EXPECT_EQ(a.events + b.events, 2) << "both watchers in one wake-up";
  EXPECT_FALSE(a.sawDestroyed || b.sawDestroyed);
  EXPECT_FALSE(timerSawDestroyed);
  EXPECT_FALSE(postSawDestroyed);
  EXPECT_TRUE(first.destroyed);
  EXPECT_TRUE(second.destroyed);
  for (auto& p : pairs) ::close(p[0]), ::close(p[1]);
}

TEST(EventLoop, AddingABadDescriptorIsAnError) {
  auto loop = NewLoop();
  struct Nothing final : Watcher {
    void OnEvents(std::uint32_t) override {}
  } nothing;
  EXPECT_TRUE(loop->Add(-1, nothing));
}

}  // namespace
}  // namespace tolvex
