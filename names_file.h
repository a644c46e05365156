// The names file of --names-file: one DNSNAME=UPSTREAM a line, read at start and read
// again on SIGHUP and whenever the file changes, its names served beside those of the
// command line; and NameSources, which puts the command line's, the file's and etcd's
// names together into the table in force.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "serving/host_table.h"

namespace tolvex {

// The largest names file read: a line per name, 100 000 names take a few MB.
inline constexpr std::size_t kMaxNamesFileBytes = 64 << 20;

// What tells one content of the file from the next without reading it (the file the
// path leads to, through any symbolic links).
struct NamesFileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{}, changed{};
  friend bool operator==(const NamesFileIdentity& a, const NamesFileIdentity& b) {
    auto same = [](const timespec& x, const timespec& y) { return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec; };
    return a.device == b.device && a.inode == b.inode && a.size == b.size && same(a.modified, b.modified) &&
           same(a.changed, b.changed);
  }
};

// The names of one reading of the file.
struct NamesFileContent {
  HostTable pairs;
  NamesFileIdentity identity;
};

// The detail of the error for a name that the command line gives too.
struct NameOnCommandLine {};

// The pairs of a names file's text, by ParseNamePair and NamePairProblem: blank lines and
// lines whose first character other than a space or tab is "#" are skipped; spaces,
// tabs and a carriage return around a pair are not part of it. A name may be a pattern
// (IsNamePattern: "*" or "*." and a name without "*") when patternsAllowed. A line that
// is no pair, a pair with a problem, a name given twice, a "*" elsewhere, a pattern
// not allowed, or a name that commandLine holds (detail NameOnCommandLine) fails the
// whole text with "line N: REASON".
Result<HostTable> ParseNamesFile(std::string_view text, const HostTable& commandLine, bool patternsAllowed);

// Why pair cannot be served from the names file or etcd (empty when it can): a
// NamePairProblem, or a '*' that makes no pattern, or a pattern not allowed.
std::string ServedNameProblem(const NamePair& pair, bool patternsAllowed);

// Reads and parses the file that path leads to. It must be a regular file of at most
// kMaxNamesFileBytes; it is opened without blocking, so a FIFO or a device in its place
// is refused unread. The error text says why ("line N: REASON" for the content).
Result<NamesFileContent> ReadNamesFile(const std::string& path, const HostTable& commandLine,
                                       bool patternsAllowed);

// How a new version of the file's names differs from the last one applied.
struct NameChanges {
  std::size_t added = 0, removed = 0, changed = 0;
};
NameChanges CompareNames(const HostTable& before, const HostTable& after);

// The command line's names with the file's: the exact names of both, the file's
// patterns apart.
struct ServedNames {
  HostTable exact, patterns;
};
ServedNames MergedNames(const HostTable& commandLine, const HostTable& fromFile);

// The names in force from every source: the command line's, the names file's and
// etcd's hosts (PREFIX/hosts/NAME = UPSTREAM). Each source gives its latest good
// version; they are put together and in force in one step. A name of the command line
// or the file wins over etcd's.
class NameSources {
 public:
  NameSources(HostTable commandLine, const HostTable& fromFile, bool patternsAllowed);
  LiveHostTable& live() { return *live_; }
  void SetFile(HostTable fromFile);
  // Takes the good pairs of etcd's hosts (key NAME, value UPSTREAM, read as a line of
  // the names file would be); a bad one is logged once ("etcd host KEY not applied:
  // REASON") and left out, the others apply. How etcd's names changed.
  NameChanges SetEtcd(const std::map<std::string, std::string>& hosts);

 private:
  void Apply();  // under mu_

  std::mutex mu_;  // the reloads take turns; handshakes never take it
  const HostTable commandLine_;
  const bool patternsAllowed_;
  HostTable file_, etcd_;
  std::map<std::string, std::string> etcdBadLogged_;  // key -> the value and reason logged
  std::unique_ptr<LiveHostTable> live_;
};

// Reads the file again on SIGHUP (blocked in every thread, so that it waits here) and
// whenever its directory tells of a change to it (an editor's or a deployment tool's
// rename into place included; a burst of changes is read once), on a thread of its own
// for the life of the process. A reading that fails leaves the table in force and logs
// "names file PATH not applied: REASON"; one that succeeds is put in force and logs
// "names file PATH applied: N names, A added, R removed, C changed".
void WatchNamesFile(std::string path, HostTable commandLine, bool patternsAllowed, NamesFileContent atStart,
                    NameSources& sources);

}  // namespace tolvex
