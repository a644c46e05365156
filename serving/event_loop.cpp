/*
 * Runs one thread's epoll loop, which multiplexes descriptor events, timers and functions posted
 * from other threads. Each pass of RunOnce waits no longer than the earliest deadline, hands
 * events to their watchers, fires due timers, runs posted functions if the wake descriptor fired,
 * and lastly destroys doomed objects. Post takes a lock and may be called from another thread; the
 * timer heap has no lock and belongs to the loop's thread.
 */
#include "serving/detail/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace tolvex {
namespace {

// Set by RunOnce, so it is null on a thread that has not yet run a loop.
thread_local EventLoop* thisThreadLoop = nullptr;

// Events fetched per wake-up; more wait for the next one.
constexpr std::size_t kEventsPerWake = 256;

}  // namespace

LoopTimer::~LoopTimer() { Disarm(); }

void LoopTimer::Arm(Clock::time_point when) {
  if (armed()) {
    if (when == when_) return;
    loop_.Unschedule(*this);
  }
  when_ = when;
  loop_.Schedule(*this);
}

void LoopTimer::Disarm() {
  if (armed()) loop_.Unschedule(*this);
}

Result<std::unique_ptr<EventLoop>> EventLoop::Make() {
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return Error(std::string("epoll_create1: ") + std::strerror(errno));
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // The text is built before close, which may overwrite errno.
    Error e(std::string("eventfd: ") + std::strerror(errno));
    ::close(epoll);
    return e;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the wake descriptor
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event) != 0) {
    Error e(std::string("epoll_ctl: ") + std::strerror(errno));
    ::close(wake);
    ::close(epoll);
    return e;
  }
  return std::unique_ptr<EventLoop>(new EventLoop(epoll, wake));
}

EventLoop::EventLoop(int epoll, int wake) : epoll_(epoll), wake_(wake), now_(Clock::now()) {
  events_.resize(kEventsPerWake);
  heap_.reserve(1024);
}

EventLoop::~EventLoop() {
  // A timer may outlive the loop: marked as not armed, its destructor leaves the freed heap alone.
  for (LoopTimer* timer : heap_) timer->index_ = LoopTimer::kNotArmed;
  for (const Doomed& d : doomed_) d.destroy(d.object);
  ::close(wake_);
  ::close(epoll_);
}

EventLoop* EventLoop::OfThisThread() { return thisThreadLoop; }

Error EventLoop::Add(int fd, Watcher& watcher, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = &watcher;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return Error(std::string("epoll_ctl: ") + std::strerror(errno));
  return Error();
}

void EventLoop::Remove(int fd) { (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(postedMutex_);
    posted_.push_back(std::move(fn));
    if (posted_.size() > 1) return;  // the first one has woken the loop already
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

void EventLoop::RunPosted() {
  std::uint64_t count = 0;
  // Reset before the swap: the other way round, a Post in between would write its wake-up, this
  // read would swallow it, and the function would sit in a non-empty queue for which later posts
  // no longer wake the loop.
  [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
  {
    std::lock_guard lock(postedMutex_);
    // The functions run outside the lock, so one of them may itself Post; that one runs on a later
    // pass.
    running_.swap(posted_);
  }
  for (std::function<void()>& fn : running_) {
    try {
      fn();
    } catch (...) {
      LogInternalError("event loop", std::current_exception());
    }
  }
  running_.clear();
}

// ---- The timers: a binary heap of pointers, each timer knowing its place.

void EventLoop::Place(std::size_t i, LoopTimer* timer) {
  heap_[i] = timer;
  timer->index_ = i;
}

void EventLoop::SiftUp(std::size_t i) {
  LoopTimer* timer = heap_[i];
  while (i > 0) {
    std::size_t parent = (i - 1) / 2;
    if (heap_[parent]->when_ <= timer->when_) break;
    Place(i, heap_[parent]);
    i = parent;
  }
  Place(i, timer);
}

void EventLoop::SiftDown(std::size_t i) {
  LoopTimer* timer = heap_[i];
  const std::size_t n = heap_.size();
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && heap_[child + 1]->when_ < heap_[child]->when_) ++child;
    if (timer->when_ <= heap_[child]->when_) break;
    Place(i, heap_[child]);
    i = child;
  }
  Place(i, timer);
}

void EventLoop::Schedule(LoopTimer& timer) {
  heap_.push_back(&timer);
  timer.index_ = heap_.size() - 1;
  SiftUp(timer.index_);
}

// The last timer fills the hole and may have to move either way, as it can come from another
// branch. With deadlines 1, 10, 2, 11, 12, 3, 4, removing the 11 at index 3 puts 4 there, under
// 10, and SiftUp swaps them.
void EventLoop::Unschedule(LoopTimer& timer) {
  const std::size_t i = timer.index_;
  timer.index_ = LoopTimer::kNotArmed;
  LoopTimer* last = heap_.back();
  heap_.pop_back();
  if (last == &timer) return;
  Place(i, last);
  SiftDown(i);
  SiftUp(last->index_);
}

void EventLoop::RunDueTimers() {
  while (!heap_.empty() && heap_.front()->when_ <= now_) {
    LoopTimer* due = heap_.front();
    // Taken out before its callback, which may then arm it again or destroy it.
    Unschedule(*due);
    due->fn_(due->owner_);
  }
}

int EventLoop::WaitMilliseconds(std::chrono::milliseconds longest) const {
  // Without timers a negative longest gives -1, epoll's wait without end.
  if (heap_.empty()) return longest.count() < 0 ? -1 : static_cast<int>(longest.count());
  auto until = heap_.front()->when_ - Clock::now();
  if (until <= Clock::duration::zero()) return 0;
  // Rounded up: a wake-up before the deadline would find nothing due.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(until);
  if (longest.count() >= 0 && ms > longest) ms = longest;
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(ms.count(), 1 << 30));
}

void EventLoop::RunOnce(std::chrono::milliseconds timeout) {
  thisThreadLoop = this;
  // On failure, such as EINTR, n is -1: no event is handled, but timers still run.
  int n = ::epoll_wait(epoll_, events_.data(), static_cast<int>(events_.size()), WaitMilliseconds(timeout));
  now_ = Clock::now();
  bool wake = false;
  for (int i = 0; i < n; ++i) {
    auto* watcher = static_cast<Watcher*>(events_[i].data.ptr);
    if (watcher == nullptr) {
      wake = true;
      continue;
    }
    watcher->OnEvents(events_[i].events);
  }
  RunDueTimers();
  if (wake) RunPosted();
  // Destroyed only after the whole batch, since a later entry of events_ may still point to a
  // doomed watcher.
  while (!doomed_.empty()) {
    // Destroying one may doom another (a connection's end frees its parts).
    dying_.swap(doomed_);
    for (const Doomed& d : dying_) d.destroy(d.object);
    dying_.clear();
  }
}

void EventLoop::Run() {
  for (;;) RunOnce(std::chrono::milliseconds(-1));
}

}  // namespace tolvex
