// The access log: one JSON line per client connection when it ends, written to a file
// (or standard output) by a thread of its own, never by the TLS event loops.
#pragma once

#include <cstdint>
#include <string>

namespace tolvex {

// Starts the writer for path ("-" for standard output). A file that cannot be opened or
// written is one log line; its lines are dropped and counted, and the server goes on
// (the file is tried again every 10 seconds and at SIGUSR1). SIGUSR1, which the caller
// blocks in every thread beforehand, reopens the file (logrotate's convention); a file
// removed under the writer is made anew. Once per process, before the event loops run.
void StartAccessLog(const std::string& path);

struct AccessLogCounts {
  std::uint64_t written = 0;  // lines written out
  std::uint64_t dropped = 0;  // lines lost: the writer behind, the file not writable
};
AccessLogCounts AccessLogCounters();

}  // namespace tolvex
