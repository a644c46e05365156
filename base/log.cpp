/*
 * Turns messages into whole lines and writes them to standard error. Log and Fatal have LineForNow
 * pick the text or JSON form by logFormat, then pass the line to WriteLocked under the one lock,
 * so lines from different threads do not mix. Fatal keeps that lock and ends the process.
 * LogInternalError adds a counter on top of Log, which InternalErrorCount reads.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tolvex {

// Arguments are copied without being scanned, so a "%s" inside one stays as text. Surplus
// arguments are dropped and surplus "%s" marks stay: "%s: %s" with the single argument a gives "a:
// %s".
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

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      // A well-formed sequence is kept as it is (shortest form, no surrogates, at most
      // U+10FFFF); any other byte becomes U+FFFD.
      std::size_t len = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
      bool ok = len != 0 && byte <= 0xF4 && i + len <= text.size();
      for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      if (ok && len >= 3) {
        auto second = static_cast<unsigned char>(text[i + 1]);
        // The second byte settles what the lead byte leaves open: after E0 or F0 a low one means
        // an overlong form, after ED a high one means a surrogate, after F4 a high one means a
        // value above U+10FFFF.
        ok = !(byte == 0xE0 && second < 0xA0) && !(byte == 0xED && second >= 0xA0) &&
             !(byte == 0xF0 && second < 0x90) && !(byte == 0xF4 && second >= 0x90);
      }
      if (ok) {
        out.append(text.substr(i, len));
        i += len;
      } else {
        out.append("\\ufffd");
        // Only the one byte is skipped, so good text after it survives: C3 41 gives a replacement
        // character, then A. The overlong E0 80 80 gives three replacements.
        ++i;
      }
      continue;
    }
    if (byte == '"' || byte == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(byte));
    } else if (byte == '\n') {
      out.append("\\n");
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out.append(escaped);
    } else {
      out.push_back(static_cast<char>(byte));
    }
    ++i;
  }
  out.push_back('"');
}

std::string JsonLogLine(const std::tm& t, std::string_view message) {
  // The view shrinks by one line feed at most; any earlier one is escaped as \n, so the record
  // still takes a single line.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  char time[80];
  std::snprintf(time, sizeof time, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  std::string line;
  line.reserve(message.size() + 64);
  line.append("{\"time\":\"").append(time).append("\",\"message\":");
  AppendJsonString(line, message);
  line.append("}\n");
  return line;
}

namespace {

std::atomic<LogFormat> logFormat{LogFormat::kText};

// Made at first use, so a line can be logged even while other static objects are still being set
// up.
std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

// The line for now: in the local zone as text, in UTC as JSON.
std::string LineForNow(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  if (logFormat.load(std::memory_order_relaxed) == LogFormat::kJson) {
    gmtime_r(&now, &parts);
    return JsonLogLine(parts, message);
  }
  localtime_r(&now, &parts);
  return LogLine(parts, message);
}

// One write(2) for the whole line; only a short write or an interrupt makes more.
// The caller holds the log's lock.
void WriteLocked(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard error is gone: nothing could report it
    // After a short write only the unwritten tail is tried again, still under the lock, so no
    // other thread's line lands in the middle.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void SetLogFormat(LogFormat format) { logFormat.store(format, std::memory_order_relaxed); }

void Log(std::string_view message) {
  // Formatted before the lock is taken, which keeps the locked part down to the write itself.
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

// Throwing the exception again is how its type is found out. thrown must hold an exception, since
// rethrowing a null pointer is undefined.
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
