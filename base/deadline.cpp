#include "base/deadline.h"

#include <thread>

namespace tolvex {

const Error& Deadline::errDeadlineExceeded() {
  // Never destroyed: a file worker may still hand it back while the process exits.
  static const Error& err = *new Error("deadline exceeded");
  return err;
}

Error Deadline::SleepFor(Clock::duration d) const {
  auto now = Clock::now();
  if (now >= when_) return errDeadlineExceeded();
  if (d <= Clock::duration::zero()) return {};
  if (when_ - now <= d) {
    std::this_thread::sleep_until(when_);
    return errDeadlineExceeded();
  }
  std::this_thread::sleep_for(d);
  return {};
}

}  // namespace tolvex
