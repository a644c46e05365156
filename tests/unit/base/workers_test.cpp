#include "base/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/log.h"

namespace tolvex {
namespace {

using namespace std::chrono_literals;

// A gate tasks wait at until the test opens it (or 10 s pass, so no test hangs).
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts events and lets the test wait, bounded, for a number of them.
class Counter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool WaitFor(int n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return n_ >= n; });
  }
  int value() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(WorkerPool, EachLaneIsBoundedOnItsOwnSoWaitersNeverTakeEveryWorker) {
  // What the tasks use is made before the pool, so that the pool's end (which joins its
  // workers) comes first: a task woken by the gate may still be inside Wait.
  Gate gate;
  Counter started;
  Counter lookups;
  Gate secondStarted;
  WorkerPool pool;
  const int fileLimit = static_cast<int>(kLaneLimit[static_cast<std::size_t>(Lane::kFile)]);
  // Every file worker is stuck; one more file task has to wait for one of them.
  for (int i = 0; i < fileLimit + 1; ++i) {
    ASSERT_TRUE(pool.Post(Lane::kFile, [&] {
      started.Add();
      gate.Wait();
    }));
  }
  ASSERT_TRUE(started.WaitFor(fileLimit));
  // Other lanes still run at once, side by side (the second lookup starts while the
  // first is still running).
  ASSERT_TRUE(pool.Post(Lane::kLookup, [&] {
    secondStarted.Wait();
    lookups.Add();
  }));
  ASSERT_TRUE(pool.Post(Lane::kLookup, [&] {
    secondStarted.Open();
    lookups.Add();
  }));
  EXPECT_TRUE(lookups.WaitFor(2, 2000ms));
  EXPECT_EQ(started.value(), fileLimit);

  gate.Open();
  EXPECT_TRUE(started.WaitFor(fileLimit + 1));
}

TEST(WorkerPool, TimersRunOnceDueAndCancelledOnesNever) {
  WorkerPool pool;
  Counter ran;
  std::atomic<bool> cancelledRan{false};
  auto start = std::chrono::steady_clock::now();
  std::uint64_t cancelled = pool.After(Lane::kLong, 50ms, [&] { cancelledRan = true; });
  EXPECT_NE(pool.After(Lane::kLong, 100ms, [&] { ran.Add(); }), 0u);
  pool.Cancel(cancelled);
  ASSERT_TRUE(ran.WaitFor(1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_FALSE(cancelledRan);
}

TEST(WorkerPool, ShutdownRunsTheQueuedWorkAndThenRefusesMore) {
  WorkerPool pool;
  Counter ran;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.Post(Lane::kChallenge, [&] { ran.Add(); }));
  EXPECT_NE(pool.After(Lane::kLong, 1h, [&] { ran.Add(); }), 0u);
  pool.Shutdown();
  EXPECT_EQ(ran.value(), 20);
  EXPECT_FALSE(pool.Post(Lane::kFile, [&] { ran.Add(); }));
  EXPECT_EQ(pool.After(Lane::kLong, 0ms, [&] { ran.Add(); }), 0u);
}

TEST(WorkerPool, ATaskThatThrowsIsLoggedAndCountedAndTheWorkerGoesOn) {
  WorkerPool pool;
  std::uint64_t before = InternalErrorCount();
  Counter ran;
  ASSERT_TRUE(pool.Post(Lane::kLong, [] { throw std::runtime_error("broken task"); }));
  ASSERT_TRUE(pool.Post(Lane::kLong, [&] { ran.Add(); }));
  EXPECT_TRUE(ran.WaitFor(1));
  pool.Shutdown();
  EXPECT_EQ(InternalErrorCount(), before + 1);
}

TEST(WorkGroup, CloseWaitsForItsWorkForgetsItsTimersAndRefusesMore) {
  WorkerPool pool;
  Gate gate;
  Counter started;
  std::atomic<bool> finished{false}, timerRan{false};
  {
    WorkGroup group(pool);
    ASSERT_TRUE(group.Post(Lane::kLong, [&] {
      started.Add();
      gate.Wait();
      finished = true;
    }));
    group.After(Lane::kLong, 50ms, [&] { timerRan = true; });
    ASSERT_TRUE(started.WaitFor(1));
    std::thread opener([&] {
      std::this_thread::sleep_for(100ms);
      gate.Open();
    });
    group.Close();  // returns only once the task has finished
    EXPECT_TRUE(finished);
    EXPECT_FALSE(group.Post(Lane::kLong, [] {}));
    opener.join();
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(timerRan);
}

TEST(WorkGroup, TimersRunInTheGroupWhileItIsOpen) {
  WorkerPool pool;
  WorkGroup group(pool);
  Counter ran;
  group.After(Lane::kLong, 10ms, [&] { ran.Add(); });
  group.After(Lane::kLong, 20ms, [&] { ran.Add(); });
  EXPECT_TRUE(ran.WaitFor(2));
}

TEST(WorkGroup, CancelledTimerNeverRunsAndClosingLeavesNoTimerBehind) {
  WorkerPool pool;
  WorkGroup group(pool);
  std::atomic<bool> cancelledRan{false};
  Counter ran;
  const std::uint64_t cancelled = group.After(Lane::kLong, 10ms, [&] { cancelledRan = true; });
  ASSERT_NE(cancelled, 0u);
  group.After(Lane::kLong, 1h, [&] { ran.Add(); });
  EXPECT_EQ(pool.PendingTimers(), 2u);
  group.Cancel(cancelled);
  EXPECT_EQ(pool.PendingTimers(), 1u);
  group.Cancel(cancelled);  // a second time: nothing
  group.After(Lane::kLong, 20ms, [&] { ran.Add(); });
  EXPECT_TRUE(ran.WaitFor(1));
  group.Close();  // waits for whatever of the group still runs
  EXPECT_FALSE(cancelledRan);
  EXPECT_EQ(pool.PendingTimers(), 0u) << "closing forgets the group's timers";
  EXPECT_EQ(group.After(Lane::kLong, 1ms, [] {}), 0u);
}

TEST(RunUntil, GivesTheResultOfAnOpThatEndsInTime) {
  Result<int> r = RunUntil<int>(Deadline::In(5s), [] { return Result<int>(7); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);
  Result<int> failed = RunUntil<int>(Deadline::Never(), [] { return Result<int>(Error("no")); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "no");
}

TEST(RunUntil, AnOverrunOpGivesTheDeadlineErrorAtOnceAndFinishesOnItsWorker) {
  auto gate = std::make_shared<Gate>();
  auto done = std::make_shared<Counter>();
  auto start = std::chrono::steady_clock::now();
  Result<int> r = RunUntil<int>(Deadline::In(100ms), [gate, done] {
    gate->Wait();
    done->Add();
    return Result<int>(1);
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), Deadline::errDeadlineExceeded());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(done->value(), 0);
  gate->Open();
  EXPECT_TRUE(done->WaitFor(1));
}

}  // namespace
}  // namespace tolvex
