#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tolvex {

std::string FormatMessage(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(format.size() + 64);
  const std::string_view* next = args.begin();
  for (;;) {
    std::size_t at = format.find("%s");
    if (at == std::string_view::npos || next == args.end()) break;
    out.append(format.substr(0, at));
    out.append(*next++);
    format.remove_prefix(at + 2);
  }
  out.append(format);
  return out;
}

std::string LogLine(const std::tm& t, std::string_view message) {
  char prefix[64];
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                        t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string line;
  line.reserve(static_cast<std::size_t>(n) + message.size() + 1);
  line.append(prefix, static_cast<std::size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

namespace {

std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

// The line for now in the local zone.
std::string LineForNow(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return LogLine(local, message);
}

// One write(2) for the whole line; only a short write or an interrupt makes more.
// The caller holds the log's lock.
void WriteLocked(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard error is gone: nothing could report it
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void Log(std::string_view message) {
  std::string line = LineForNow(message);
  std::lock_guard lock(LogMutex());
  WriteLocked(line);
}

void Fatal(std::string_view message) {
  std::string line = LineForNow(message);
  // The lock is never given back, so no other line follows the fatal one; no destructor
  // runs on the way out.
  LogMutex().lock();
  WriteLocked(line);
  std::_Exit(1);
}

namespace {
std::atomic<std::uint64_t> internalErrors{0};
}  // namespace

void LogInternalError(std::string_view where, std::string_view what) {
  internalErrors.fetch_add(1, std::memory_order_relaxed);
  Log(FormatMessage("%s: internal error: %s", {where, what}));
}

void LogInternalError(std::string_view where, const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    LogInternalError(where, e.what());
  } catch (...) {
    LogInternalError(where, "unknown exception");
  }
}

std::uint64_t InternalErrorCount() { return internalErrors.load(std::memory_order_relaxed); }

}  // namespace tolvex
