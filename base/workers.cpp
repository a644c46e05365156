#include "base/workers.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log.h"

namespace tolvex {

namespace {

std::size_t Index(Lane lane) { return static_cast<std::size_t>(lane); }

constexpr std::size_t WorkerLimit() {
  std::size_t total = 0;
  for (std::size_t limit : kLaneLimit) total += limit;
  return total;
}

// A task's exception ends the task, never the worker or the process.
void RunGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    LogInternalError("worker", std::current_exception());
  }
}

}  // namespace

// ---- WorkerPool ----

struct WorkerPool::State {
  using Clock = std::chrono::steady_clock;
  struct Timer {
    Lane lane;
    std::function<void()> fn;
  };

  std::mutex mu;
  std::condition_variable workCv;   // workers: a task may be startable
  std::condition_variable timerCv;  // the timer thread: the first timer changed
  std::deque<std::function<void()>> queued[kLaneCount];
  std::size_t running[kLaneCount] = {};
  std::size_t idle = 0;
  std::size_t queuedTotal = 0;
  std::vector<std::thread> workers;
  std::thread timerThread;
  std::map<std::pair<Clock::time_point, std::uint64_t>, Timer> timers;
  std::unordered_map<std::uint64_t, Clock::time_point> timerDue;
  std::uint64_t lastTimer = 0;
  bool stopping = false;

  // Under mu: a lane with a queued task and room to run it.
  std::optional<std::size_t> StartableLane() const {
    for (std::size_t i = 0; i < kLaneCount; ++i) {
      if (!queued[i].empty() && running[i] < kLaneLimit[i]) return i;
    }
    return std::nullopt;
  }

  void WorkerLoop() {
    std::unique_lock lock(mu);
    for (;;) {
      std::optional<std::size_t> lane = StartableLane();
      if (!lane) {
        if (stopping && Empty()) return;
        ++idle;
        workCv.wait(lock);
        --idle;
        continue;
      }
      std::function<void()> fn = std::move(queued[*lane].front());
      queued[*lane].pop_front();
      --queuedTotal;
      ++running[*lane];
      lock.unlock();
      RunGuarded(fn);
      fn = nullptr;  // what the task holds goes before the worker takes the next one
      lock.lock();
      --running[*lane];
      // A finished task may free the lane for a task another worker passed over.
      workCv.notify_all();
    }
  }

  bool Empty() const { return queuedTotal == 0; }

  // Under mu: a worker for the task just queued, if none is idle and the bound allows.
  // False when there is no worker at all.
  bool EnsureWorker() {
    if (idle >= queuedTotal) {
      workCv.notify_one();
      return true;
    }
    if (workers.size() < WorkerLimit()) {
      try {
        workers.emplace_back([this] { WorkerLoop(); });
      } catch (const std::system_error& e) {
        if (workers.empty()) return false;
        Log(FormatMessage("worker pool: cannot start a thread: %s", {e.what()}));
      }
    }
    workCv.notify_one();
    return true;
  }

  void TimerLoop() {
    std::unique_lock lock(mu);
    while (!stopping) {
      if (timers.empty()) {
        timerCv.wait(lock);
        continue;
      }
      auto first = timers.begin();
      // A copy: Cancel may erase the timer while this thread waits for it.
      const Clock::time_point due = first->first.first;
      if (Clock::now() < due) {
        timerCv.wait_until(lock, due);
        continue;
      }
      Timer timer = std::move(first->second);
      timerDue.erase(first->first.second);
      timers.erase(first);
      queued[Index(timer.lane)].push_back(std::move(timer.fn));
      ++queuedTotal;
      if (!EnsureWorker()) {
        // No thread to be had: try again shortly rather than lose the work.
        std::function<void()> fn = std::move(queued[Index(timer.lane)].back());
        queued[Index(timer.lane)].pop_back();
        --queuedTotal;
        std::uint64_t number = ++lastTimer;
        Clock::time_point due = Clock::now() + std::chrono::seconds(1);
        timers.emplace(std::make_pair(due, number), Timer{timer.lane, std::move(fn)});
        timerDue.emplace(number, due);
      }
    }
  }
};

WorkerPool::WorkerPool() : state_(std::make_unique<State>()) {}

WorkerPool::~WorkerPool() { Shutdown(); }

WorkerPool& WorkerPool::Process() {
  // Never destroyed: a worker may still be blocked in a file operation at exit.
  static WorkerPool* pool = new WorkerPool();
  return *pool;
}

bool WorkerPool::Post(Lane lane, std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  if (state_->stopping) return false;
  auto& q = state_->queued[Index(lane)];
  q.push_back(std::move(fn));
  ++state_->queuedTotal;
  if (!state_->EnsureWorker()) {
    q.pop_back();
    --state_->queuedTotal;
    return false;
  }
  return true;
}

std::uint64_t WorkerPool::After(Lane lane, std::chrono::nanoseconds delay, std::function<void()> fn) {
  // Far-off timers are held to a year, which keeps the time point from overflowing.
  delay = std::clamp<std::chrono::nanoseconds>(delay, std::chrono::nanoseconds::zero(), std::chrono::hours(24 * 365));
  std::lock_guard lock(state_->mu);
  if (state_->stopping) return 0;
  if (!state_->timerThread.joinable()) {
    try {
      state_->timerThread = std::thread([s = state_.get()] { s->TimerLoop(); });
    } catch (const std::system_error& e) {
      // The timer stays queued; the next After tries to start the thread again.
      Log(FormatMessage("worker pool: cannot start the timer thread: %s", {e.what()}));
    }
  }
  std::uint64_t number = ++state_->lastTimer;
  auto due = State::Clock::now() + std::chrono::duration_cast<State::Clock::duration>(delay);
  state_->timers.emplace(std::make_pair(due, number), State::Timer{lane, std::move(fn)});
  state_->timerDue.emplace(number, due);
  state_->timerCv.notify_one();
  return number;
}

void WorkerPool::Cancel(std::uint64_t timer) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(state_->mu);
  auto due = state_->timerDue.find(timer);
  if (due == state_->timerDue.end()) return;
  auto it = state_->timers.find(std::make_pair(due->second, timer));
  if (it != state_->timers.end()) {
    dropped = std::move(it->second.fn);
    state_->timers.erase(it);
  }
  state_->timerDue.erase(due);
}

std::size_t WorkerPool::PendingTimers() {
  std::lock_guard lock(state_->mu);
  return state_->timers.size();
}

void WorkerPool::Shutdown() {
  std::vector<std::thread> workers;
  std::thread timerThread;
  decltype(state_->timers) timers;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    timers.swap(state_->timers);
    state_->timerDue.clear();
    workers.swap(state_->workers);
    timerThread.swap(state_->timerThread);
    state_->workCv.notify_all();
    state_->timerCv.notify_all();
  }
  if (timerThread.joinable()) timerThread.join();
  for (std::thread& w : workers) w.join();
}

// ---- WorkGroup ----

struct WorkGroup::State {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t pending = 0;  // posted and not yet finished
  bool closed = false;
  std::unordered_set<std::uint64_t> timers;  // not yet due
};

WorkGroup::WorkGroup(WorkerPool& pool) : pool_(pool), state_(std::make_shared<State>()) {}

WorkGroup::~WorkGroup() { Close(); }

bool WorkGroup::Post(Lane lane, std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return false;
    ++state_->pending;
  }
  auto finish = [](const std::shared_ptr<State>& s) {
    std::lock_guard lock(s->mu);
    --s->pending;
    s->cv.notify_all();
  };
  bool posted = pool_.Post(lane, [s = state_, fn = std::move(fn), finish]() mutable {
    RunGuarded(fn);
    fn = nullptr;  // what the task holds goes before the owner is told it has ended
    finish(s);
  });
  if (!posted) finish(state_);
  return posted;
}

std::uint64_t WorkGroup::After(Lane lane, std::chrono::nanoseconds delay, std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return 0;
  // The number is known once the pool has the timer; the timer reads it under the
  // group's lock, which is held until then.
  auto number = std::make_shared<std::uint64_t>(0);
  std::weak_ptr<State> weak = state_;
  *number = pool_.After(lane, delay, [weak, number, fn = std::move(fn)]() mutable {
    std::shared_ptr<State> s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->mu);
      s->timers.erase(*number);
      if (s->closed) return;
      ++s->pending;
    }
    RunGuarded(fn);
    fn = nullptr;
    std::lock_guard lock(s->mu);
    --s->pending;
    s->cv.notify_all();
  });
  if (*number != 0) state_->timers.insert(*number);
  return *number;
}

void WorkGroup::Cancel(std::uint64_t timer) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->timers.erase(timer) == 0) return;  // due already, or not the group's
  }
  pool_.Cancel(timer);
}

void WorkGroup::Close() {
  std::unordered_set<std::uint64_t> timers;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    timers.swap(state_->timers);
  }
  for (std::uint64_t t : timers) pool_.Cancel(t);
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->pending == 0; });
}

}  // namespace tolvex
