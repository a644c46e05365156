// The serving room's event loop: one per thread, each with its own epoll set, its own
// timers and its own connections, so that nothing a connection owns is touched by
// another thread and no lock is taken on the way of a byte.
//
// Descriptors are registered once, edge-triggered, for input, output and the peer's
// end together; the owner keeps what the kernel last said (readable, writable) and acts
// on it until a read or write finds the socket drained or full. A connection is one
// object holding its descriptors, its watchers and its timer: nothing is allocated per
// operation.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/result.h"

namespace tolvex {

class EventLoop;

// What a registered descriptor's owner is told: the epoll events of one wake-up
// (EPOLLIN, EPOLLOUT, EPOLLRDHUP, EPOLLHUP, EPOLLERR).
class Watcher {
 public:
  virtual void OnEvents(std::uint32_t events) = 0;

 protected:
  ~Watcher() = default;
};

// One deadline on its loop's heap, embedded in its owner. Armed again, it moves; a
// timer is disarmed by its destructor, so its owner can go at any time.
class LoopTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // fn runs on the loop's thread when the deadline has passed.
  LoopTimer(EventLoop& loop, void (*fn)(void* owner), void* owner) : loop_(loop), fn_(fn), owner_(owner) {}
  ~LoopTimer();
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  void Arm(Clock::time_point when);
  void Disarm();
  bool armed() const { return index_ != kNotArmed; }
  Clock::time_point when() const { return when_; }

 private:
  friend class EventLoop;
  static constexpr std::size_t kNotArmed = static_cast<std::size_t>(-1);
  EventLoop& loop_;
  void (*fn_)(void*);
  void* owner_;
  Clock::time_point when_{};
  std::size_t index_ = kNotArmed;  // its place in the loop's heap
};

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // The epoll set and the descriptor that wakes it for posted work; made while
  // descriptors are to be had, so that they cannot fail later.
  static Result<std::unique_ptr<EventLoop>> Make();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // What a connection's sockets are registered for: input, output and the peer's end,
  // edge-triggered.
  static constexpr std::uint32_t kStreamEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  // Registers fd for events; watcher is told of them until fd is closed or Remove()d.
  Error Add(int fd, Watcher& watcher, std::uint32_t events = kStreamEvents);
  // For descriptors that are not closed by their owner when it stops watching them (a
  // listening socket shared by the loops).
  void Remove(int fd);

  // Runs fn on the loop's thread soon. Thread-safe; for rare work (a certificate's
  // answer, a stop), not for the traffic of a connection.
  void Post(std::function<void()> fn);

  // Runs destroy(object) after the events of the current wake-up have been handed out,
  // so that an event already fetched for the object never reaches freed memory.
  void DestroyLater(void* object, void (*destroy)(void*)) { doomed_.push_back({object, destroy}); }

  // The time of the current wake-up: one clock read per wake-up, not per event.
  Clock::time_point Now() const { return now_; }

  // Runs the loop on the calling thread until the process ends.
  [[noreturn]] void Run();
  // One wake-up: waits up to timeout for events (or the next timer), then hands out
  // events, due timers and posted work. For tests, which run a loop in steps.
  void RunOnce(std::chrono::milliseconds timeout);

  // The loop whose Run or RunOnce is on the calling thread; null elsewhere.
  static EventLoop* OfThisThread();

 private:
  friend class LoopTimer;
  EventLoop(int epoll, int wake);
  void Schedule(LoopTimer& timer);
  void Unschedule(LoopTimer& timer);
  void SiftUp(std::size_t i);
  void SiftDown(std::size_t i);
  void Place(std::size_t i, LoopTimer* timer);
  void RunDueTimers();
  void RunPosted();
  int WaitMilliseconds(std::chrono::milliseconds longest) const;

  int epoll_;
  int wake_;  // an eventfd: posted work is waiting
  Clock::time_point now_;
  std::vector<LoopTimer*> heap_;  // earliest first
  std::vector<epoll_event> events_;
  struct Doomed {
    void* object;
    void (*destroy)(void*);
  };
  std::vector<Doomed> doomed_;
  std::vector<Doomed> dying_;  // swapped with doomed_ to destroy them

  std::mutex postedMutex_;
  std::vector<std::function<void()>> posted_;
  std::vector<std::function<void()>> running_;  // swapped with posted_ to run them
};

}  // namespace tolvex
