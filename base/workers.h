// The worker pool: the threads on which all blocking work of the certificate and
// certificate authority code runs (file and store operations, lookups that may read
// them, issuance, renewal runs), and the one timer service that starts such work later.
//
// Work is posted to a lane. Each lane has its own bound on how many of its tasks run at
// once, so that work of one lane waiting on another (a lookup on a file read, an
// issuance on the authority's validation lookup) never finds every worker taken by the
// waiters. Within a lane, tasks start in the order they were posted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/deadline.h"
#include "base/result.h"

namespace tolvex {

enum class Lane {
  kFile,       // one file or store operation; never waits on other work
  kLookup,     // a certificate lookup for a handshake; may wait on kFile
  kChallenge,  // a validation certificate lookup for the authority's handshake
  kLong,       // issuance, renewal runs, clean-up: may take minutes
  kResolve,    // the host name lookup of an upstream; never waits on other work
};
inline constexpr std::size_t kLaneCount = 5;

// How many tasks of each lane run at once. kFile also bounds the workers that can be
// stuck in a file operation whose caller has given up on it (see RunUntil); a resolver
// that does not answer holds at most kResolve's, never a handshake's lookup.
inline constexpr std::size_t kLaneLimit[kLaneCount] = {16, 8, 4, 16, 8};

class WorkerPool {
 public:
  WorkerPool();
  ~WorkerPool();  // Shutdown()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The pool of the process. It lives as long as the process; its workers are started
  // on demand.
  static WorkerPool& Process();

  // Runs fn on a worker of lane. False, and fn is not run, after Shutdown or when not a
  // single worker thread could be started.
  [[nodiscard]] bool Post(Lane lane, std::function<void()> fn);

  // Posts fn to lane once delay has passed. The number names the timer for Cancel; 0
  // after Shutdown.
  std::uint64_t After(Lane lane, std::chrono::nanoseconds delay, std::function<void()> fn);
  // Forgets a timer that is not due yet.
  void Cancel(std::uint64_t timer);
  // How many timers are armed and not yet due (for measurements).
  std::size_t PendingTimers();

  // Takes no more work, forgets the timers, lets the queued work run and joins every
  // worker.
  void Shutdown();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The work of one owner on a pool: counted, so that the owner can wait for it when it
// goes away, and its timers forgotten with it. The one shutdown path of every user of
// the pool.
class WorkGroup {
 public:
  explicit WorkGroup(WorkerPool& pool = WorkerPool::Process());
  ~WorkGroup();  // Close()
  WorkGroup(const WorkGroup&) = delete;
  WorkGroup& operator=(const WorkGroup&) = delete;

  // As WorkerPool::Post; false once the group is closed.
  [[nodiscard]] bool Post(Lane lane, std::function<void()> fn);
  // As WorkerPool::After; a timer that comes due after Close does nothing. The number
  // names the timer for Cancel; 0 once the group is closed.
  std::uint64_t After(Lane lane, std::chrono::nanoseconds delay, std::function<void()> fn);
  // Forgets a timer of the group that is not due yet; nothing for one that has run (one
  // coming due at that very moment may still run).
  void Cancel(std::uint64_t timer);

  // Takes no more work, forgets the timers not yet due and waits for the group's work
  // that is queued or running. Never called from the group's own work.
  void Close();

 private:
  struct State;
  WorkerPool& pool_;
  std::shared_ptr<State> state_;
};

// Runs op on a kFile worker of the process pool and waits for it or for the deadline,
// whichever comes first. An op overtaken by its deadline gives errDeadlineExceeded() to
// the caller at once and still runs to its end on its worker (a blocked system call
// cannot be called back; an op that must not finish late checks the deadline itself);
// its result is dropped. At most kLaneLimit[kFile] such ops are stuck at once: more
// wait in the lane's queue.
template <class T>
Result<T> RunUntil(const Deadline& deadline, std::function<Result<T>()> op) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> result;
  };
  auto shared = std::make_shared<Shared>();
  bool posted = WorkerPool::Process().Post(Lane::kFile, [shared, op = std::move(op)] {
    Result<T> r = op();
    std::lock_guard lock(shared->mu);
    shared->result.emplace(std::move(r));
    shared->cv.notify_all();
  });
  if (!posted) return Error("no worker for the operation");
  std::unique_lock lock(shared->mu);
  auto ready = [&] { return shared->result.has_value(); };
  if (deadline.when() == Deadline::Clock::time_point::max()) {
    shared->cv.wait(lock, ready);
  } else if (!shared->cv.wait_until(lock, deadline.when(), ready)) {
    return Deadline::errDeadlineExceeded();
  }
  return std::move(*shared->result);
}

}  // namespace tolvex
