// The diagnostic log: one line per message on standard error, each line written whole
// in one write under a lock. In the text format (the default) a line is the local time
// as "YYYY/MM/DD HH:MM:SS ", then the message; in the JSON format, for log collectors,
// it is {"time":"2027-01-03T00:23:26Z","message":"..."} with the time in UTC.
#pragma once

#include <cstdint>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tolvex {

// Replaces each "%s" of format, in order, by the next argument (text only).
std::string FormatMessage(std::string_view format, std::initializer_list<std::string_view> args);

// The full line for a message at a local time: prefix, message, and a line feed unless
// the message already ends with one.
std::string LogLine(const std::tm& localTime, std::string_view message);

// The JSON line of a message at a UTC time: {"time":...,"message":...} and a line feed
// (a message's own final line feed is not part of it).
std::string JsonLogLine(const std::tm& utcTime, std::string_view message);

// Appends text to out as a JSON string, quotes included: control characters, quote and
// backslash escaped; bytes that are not UTF-8 become U+FFFD, so that a line is always
// valid JSON.
void AppendJsonString(std::string& out, std::string_view text);

enum class LogFormat { kText, kJson };
// Chosen once at start, before the threads that log exist.
void SetLogFormat(LogFormat format);

void Log(std::string_view message);
// Writes the line and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view message);

// A fault that reached the top of a task (a connection's, a worker's) as an exception:
// logged as one line "WHERE: internal error: WHAT" and counted. The task ends; the
// process goes on.
void LogInternalError(std::string_view where, std::string_view what);
// The same for a caught exception (its what(), or "unknown exception").
void LogInternalError(std::string_view where, const std::exception_ptr& thrown);
// How many faults LogInternalError has logged since the process started.
std::uint64_t InternalErrorCount();

}  // namespace tolvex
