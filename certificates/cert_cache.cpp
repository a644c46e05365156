// The cache directory backend. Every file operation runs on a file worker of the process
// (RunUntil) and owns everything it touches, so that the caller can stop waiting when its
// deadline passes while the operation runs to its end and its result is dropped.

#include "certificates/cert_cache.h"

#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/workers.h"

namespace tolvex {

const Error& errNoEntry() {
  // Never destroyed: a file worker may still hand it back while the process exits.
  static const Error& err = *new Error("no such cache entry");
  return err;
}

namespace {

constexpr int kTempNameDraws = 10000;

Error ErrnoError(const std::string& what, const std::string& path, int err) {
  return Error(what + " " + path + ": " + std::strerror(err));
}

// Lexical clean-up of a slash-separated path: repeated slashes and "." elements go,
// ".." removes the element before it where there is one; an empty result is ".".
std::string CleanPath(const std::string& path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// The paths of one entry. A zero byte would silently cut a C path short, so a
// directory or name holding one is refused before any file is touched.
struct EntryPaths {
  std::string dir;
  std::string entry;
};

Result<EntryPaths> PathsFor(const std::string& dir, const std::string& name) {
  if (dir.find('\0') != std::string::npos || name.find('\0') != std::string::npos) {
    return Error("cache entry name or directory holds a zero byte");
  }
  std::string d = dir.empty() ? "." : dir;
  return EntryPaths{CleanPath(d), CleanPath(d + "/" + name)};
}

// Stands for "nothing" in the Result of operations that only succeed or fail.
struct Done {};

Error ErrorOf(const Result<Done>& r) { return r ? Error() : r.error(); }

// The directory holding an entry's (cleaned) path.
std::string DirectoryOf(const std::string& entryPath) {
  std::size_t slash = entryPath.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : entryPath.substr(0, slash);
}

// Refuses a directory that another user could write into, as ssh refuses loose key
// files: one with the group or world write bit, or owned by another user. A missing
// directory passes (the first write creates it 0700). The first refusal of a directory
// is logged, so that the operator learns why every handshake that needs it fails.
Error CheckDirectory(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return ErrnoError("stat", dir, errno);
  }
  std::string why;
  if (st.st_uid != ::geteuid()) {
    why = "it is owned by uid " + std::to_string(st.st_uid) + ", not by this process's user (uid " +
          std::to_string(::geteuid()) + ")";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    why = std::string("it is writable by ") + ((st.st_mode & S_IWOTH) ? "others" : "its group") +
          " (mode " + mode + "; chmod go-w)";
  } else {
    return {};
  }
  Error refused("cache directory " + dir + " refused: " + why);
  static std::mutex mu;
  static std::set<std::string> logged;
  bool first;
  {
    std::lock_guard lock(mu);
    first = logged.insert(dir).second;
  }
  if (first) Log(refused.text() + "; no certificate is read from or written to it");
  return refused;
}

// The most an entry may hold; a larger one is refused unread.
constexpr off_t kEntryLimit = 1 << 20;

// An entry's content. Whatever the file is, reading it cannot hang or grow without
// bound: the open does not wait (a FIFO), only a regular file is read (a symlink to one
// is fine; not to a device such as /dev/zero), and at most kEntryLimit bytes of it.
Result<std::string> ReadWholeFile(const std::string& path) {
  if (Error e = CheckDirectory(DirectoryOf(path))) return e;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // A missing file or a missing directory on the way; a path element that is a
    // file (ENOTDIR) is a broken directory, not a missing one, and is reported.
    if (err == ENOENT) return errNoEntry();
    return ErrnoError("open", path, err);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return ErrnoError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("cache entry " + path + " is not a regular file");
  }
  Error tooLarge("cache entry " + path + " is larger than " + std::to_string(kEntryLimit) + " bytes");
  if (st.st_size > kEntryLimit) {
    ::close(fd);
    return tooLarge;
  }
  std::string content;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return ErrnoError("read", path, err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read.
    if (content.size() > static_cast<std::size_t>(kEntryLimit)) {
      ::close(fd);
      return tooLarge;
    }
  }
  ::close(fd);
  return content;
}

// Creates dir and its missing parents with mode 0700; existing directories keep theirs.
Error MakeDirectories(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return ErrnoError("mkdir", dir, ENOTDIR);
  }
  std::size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MakeDirectories(dir.substr(0, slash))) return e;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return ErrnoError("mkdir", dir, err);
  }
  return {};
}

Error WriteAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates a new temporary file beside the entry, never opening one that exists.
Result<std::pair<int, std::string>> CreateTempFile(const std::string& entry) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<unsigned> digits(0, 999999999);
  for (int draw = 0; draw < kTempNameDraws; ++draw) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%09u", digits(rng));
    std::string tmp = entry + suffix;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, tmp};
    if (errno != EEXIST) return ErrnoError("create", tmp, errno);
  }
  return Error("create temporary file for " + entry + ": no free name after " +
               std::to_string(kTempNameDraws) + " draws");
}

// Held shared by each replacement of an entry, and for good by HoldCacheWrites.
std::shared_timed_mutex& ReplacementGate() {
  static std::shared_timed_mutex gate;
  return gate;
}

Result<Done> ReplaceEntry(const EntryPaths& paths, const std::string& content, const Deadline& deadline) {
  std::shared_lock replacing(ReplacementGate());
  if (Error e = MakeDirectories(paths.dir)) return e;
  if (Error e = CheckDirectory(paths.dir)) return e;
  Result<std::pair<int, std::string>> tmp = CreateTempFile(paths.entry);
  if (!tmp) return tmp.error();
  auto [fd, tmpPath] = *tmp;
  Error err = WriteAll(fd, content, tmpPath);
  // The entry must survive a crash once the rename has been seen.
  if (!err && ::fsync(fd) != 0) err = ErrnoError("sync", tmpPath, errno);
  if (::close(fd) != 0 && !err) err = ErrnoError("close", tmpPath, errno);
  if (err) return err;
  // A write whose caller has given up must not replace the entry behind its back.
  if (deadline.Passed()) return Deadline::errDeadlineExceeded();
  if (::rename(tmpPath.c_str(), paths.entry.c_str()) != 0) {
    return ErrnoError("rename " + tmpPath + " to", paths.entry, errno);
  }
  return Done{};
}

Result<Done> RemoveFile(const std::string& path) {
  if (Error e = CheckDirectory(DirectoryOf(path))) return e;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", path, errno);
  return Done{};
}

// The cache directory.
class DirectoryBackend final : public CacheBackend {
 public:
  explicit DirectoryBackend(std::string dir) : dir_(std::move(dir)) {}

  Result<std::string> Read(const Deadline& deadline, const std::string& name) override {
    Result<EntryPaths> paths = PathsFor(dir_, name);
    if (!paths) return paths.error();
    return RunUntil<std::string>(deadline, [path = paths->entry] { return ReadWholeFile(path); });
  }

  Error Write(const Deadline& deadline, const std::string& name, std::string_view content) override {
    Result<EntryPaths> paths = PathsFor(dir_, name);
    if (!paths) return paths.error();
    return ErrorOf(RunUntil<Done>(deadline, [paths = *paths, content = std::string(content), deadline] {
      return ReplaceEntry(paths, content, deadline);
    }));
  }

  Error Remove(const Deadline& deadline, const std::string& name) override {
    Result<EntryPaths> paths = PathsFor(dir_, name);
    if (!paths) return paths.error();
    return ErrorOf(RunUntil<Done>(deadline, [path = paths->entry] { return RemoveFile(path); }));
  }

 private:
  const std::string dir_;
};

}  // namespace

CertCache::CertCache(std::string dir) : backend_(std::make_shared<DirectoryBackend>(std::move(dir))) {}

bool HoldCacheWrites(std::chrono::milliseconds bound) { return ReplacementGate().try_lock_for(bound); }

}  // namespace tolvex
