// Waits between repeats and polls: the exponential back-off with jitter and the
// "retry-after" header in its seconds and HTTP-date forms.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/deadline.h"
#include "base/result.h"

namespace tolvex {

// Sleeps for the duration or until the deadline, whichever comes first, and gives the
// deadline's error when the deadline came first. The default is Deadline::SleepFor;
// tests pass one that records the waits.
using Sleeper = std::function<Error(const Deadline& deadline, std::chrono::milliseconds wait)>;
Sleeper RealSleeper();

// Seconds since 1970 of an HTTP date in IMF-fixdate, RFC 850 or asctime form.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

// The wait a "retry-after" value asks for: an optionally signed integer of seconds,
// or an HTTP date (the time from now until then). Zero, negative and past values ask
// for no wait. nullopt when the text is neither.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view text, std::time_t now);

// 0 to 999 from the cryptographic random source; 0 when the source fails.
std::chrono::milliseconds JitterMs();

// One waiter per operation that may wait more than once; never shared.
class RetryWaiter {
 public:
  RetryWaiter(const Deadline& deadline, Sleeper sleep) : deadline_(deadline), sleep_(std::move(sleep)) {}

  // Adds increment to the step counter, then waits for what retryAfter asks for, or
  // else for the back-off: 2^step seconds plus jitter, at most 10 seconds.
  Error Wait(const std::optional<std::string>& retryAfter, int increment);

  // The back-off for the current step counter.
  std::chrono::milliseconds Backoff() const;

 private:
  Deadline deadline_;
  Sleeper sleep_;
  int step_ = 0;
};

}  // namespace tolvex
