// A Deadline is a point on the steady clock that bounds every wait of the certificate
// subsystem: file operations, requests to the certificate authority and retry sleeps.
// When it passes, the waiting operation gives errDeadlineExceeded() at once.
#pragma once

#include <chrono>

#include "base/result.h"

namespace tolvex {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  static Deadline In(Clock::duration d) { return Deadline(Clock::now() + d); }
  static Deadline At(Clock::time_point t) { return Deadline(t); }
  static Deadline Never() { return Deadline(Clock::time_point::max()); }

  Clock::time_point when() const { return when_; }
  bool Passed() const { return Clock::now() >= when_; }
  Clock::duration Remaining() const {
    auto now = Clock::now();
    return now >= when_ ? Clock::duration::zero() : when_ - now;
  }

  // The one error value of every operation cut short by its deadline.
  static const Error& errDeadlineExceeded();

  // Sleeps for d, or until the deadline if that comes first; then gives
  // errDeadlineExceeded() when the deadline cut the sleep short.
  Error SleepFor(Clock::duration d) const;

 private:
  explicit Deadline(Clock::time_point when) : when_(when) {}
  Clock::time_point when_;
};

}  // namespace tolvex
