#include "names_file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "base/log.h"

namespace tolvex {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A burst of changes is read once: when the directory has been quiet this long, or at
// the latest this long after its first change.
constexpr milliseconds kQuietFor{100};
constexpr milliseconds kBurstAtMost{2000};

std::string SystemText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A descriptor closed on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

NamesFileIdentity IdentityOf(const struct stat& st) {
  return NamesFileIdentity{.device = st.st_dev, .inode = st.st_ino, .size = st.st_size,
                           .modified = st.st_mtim, .changed = st.st_ctim};
}

// The identity of what path leads to now; an empty one when nothing is there.
NamesFileIdentity IdentityAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return IdentityOf(st);
}

std::string_view Trimmed(std::string_view line) {
  constexpr std::string_view kSpace = " \t\r";
  auto first = line.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return line.substr(first, line.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::string ServedNameProblem(const NamePair& pair, bool patternsAllowed) {
  if (std::string problem = NamePairProblem(pair); !problem.empty()) return problem;
  const bool pattern = IsNamePattern(pair.name);
  if (pair.name.find('*', pattern ? 1 : 0) != std::string::npos || pair.name == "*.")
    return "a '*' stands only for a whole leftmost label ('*.example.com') or for every name ('*')";
  if (pattern && !patternsAllowed) return "the pattern '" + pair.name + "' needs --ask";
  return {};
}

Result<HostTable> ParseNamesFile(std::string_view text, const HostTable& commandLine, bool patternsAllowed) {
  HostTable pairs;
  std::unordered_map<std::string, std::size_t> lineOf;  // for a name given twice
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    auto end = text.find('\n');
    std::string_view line = Trimmed(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    auto fail = [number](const std::string& reason) { return Error("line " + std::to_string(number) + ": " + reason); };
    std::optional<NamePair> pair = ParseNamePair(line);
    if (!pair) return fail("expected DNSNAME=UPSTREAM");
    if (std::string problem = ServedNameProblem(*pair, patternsAllowed); !problem.empty()) return fail(problem);
    if (commandLine.contains(pair->name))
      return Error::WithDetail("line " + std::to_string(number) + ": '" + pair->name +
                                   "' is given on the command line too",
                               NameOnCommandLine{});
    auto [first, added] = lineOf.try_emplace(pair->name, number);
    if (!added) return fail("'" + pair->name + "' is given again (first on line " + std::to_string(first->second) + ")");
    Result<std::shared_ptr<UpstreamGroup>> upstreams = ParseUpstreams(pair->upstream);
    if (!upstreams) return fail(upstreams.error().text());
    pairs.emplace(std::move(pair->name), std::move(*upstreams));
  }
  return pairs;
}

Result<NamesFileContent> ReadNamesFile(const std::string& path, const HostTable& commandLine,
                                       bool patternsAllowed) {
  // Non-blocking: a FIFO would otherwise hold the open until a writer came.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return Error(SystemText("cannot open it"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error(SystemText("cannot read it"));
  if (!S_ISREG(st.st_mode)) return Error("it is not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxNamesFileBytes)
    return Error("it is larger than " + std::to_string(kMaxNamesFileBytes >> 20) + " MiB");
  // Read to its end, which a file that grows meanwhile may put later: never more than
  // one byte beyond the bound.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (got > kMaxNamesFileBytes) break;
      text.resize(std::min(2 * got, kMaxNamesFileBytes + 1));
    }
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(SystemText("cannot read it"));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxNamesFileBytes)
    return Error("it is larger than " + std::to_string(kMaxNamesFileBytes >> 20) + " MiB");
  text.resize(got);
  if (text.find('\0') != std::string::npos) return Error("it holds a zero byte");
  Result<HostTable> pairs = ParseNamesFile(text, commandLine, patternsAllowed);
  if (!pairs) return pairs.error();
  return NamesFileContent{std::move(*pairs), IdentityOf(st)};
}

NameChanges CompareNames(const HostTable& before, const HostTable& after) {
  NameChanges changes;
  for (const auto& [name, upstream] : after) {
    auto it = before.find(name);
    if (it == before.end()) ++changes.added;
    else if (it->second->text() != upstream->text()) ++changes.changed;
  }
  for (const auto& [name, upstream] : before)
    if (!after.contains(name)) ++changes.removed;
  return changes;
}

NameSources::NameSources(HostTable commandLine, const HostTable& fromFile, bool patternsAllowed)
    : commandLine_(std::move(commandLine)), patternsAllowed_(patternsAllowed), file_(fromFile) {
  ServedNames merged = MergedNames(commandLine_, file_);
  live_ = std::make_unique<LiveHostTable>(std::move(merged.exact), std::move(merged.patterns));
}

void NameSources::SetFile(HostTable fromFile) {
  std::lock_guard lock(mu_);
  file_ = std::move(fromFile);
  Apply();
}

NameChanges NameSources::SetEtcd(const std::map<std::string, std::string>& hosts) {
  std::lock_guard lock(mu_);
  HostTable next;
  std::map<std::string, std::string> bad;  // key -> why
  for (const auto& [key, upstream] : hosts) {
    // Through the one parser of DNSNAME=UPSTREAM, as a line of the file would be.
    std::optional<NamePair> pair = ParseNamePair(key + "=" + upstream);
    std::string problem = !pair ? "expected NAME and UPSTREAM without '='" : ServedNameProblem(*pair, patternsAllowed_);
    if (problem.empty() && (commandLine_.contains(pair->name) || file_.contains(pair->name)))
      problem = "it is given on the command line or in the names file too";
    Result<std::shared_ptr<UpstreamGroup>> upstreams = 
        problem.empty() ? ParseUpstreams(pair->upstream) : Result<std::shared_ptr<UpstreamGroup>>(nullptr);
    if (problem.empty() && !upstreams) problem = upstreams.error().text();
    if (problem.empty() && !next.emplace(pair->name, std::move(*upstreams)).second) problem = "it is given again";
    if (!problem.empty()) bad[key] = upstream + "\n" + problem;
  }
  // A bad value is logged once, not at every change of the others.
  for (const auto& [key, why] : bad) {
    auto [it, fresh] = etcdBadLogged_.try_emplace(key, why);
    if (!fresh && it->second == why) continue;
    it->second = why;
    std::string shown = key;  // a key of etcd: nothing of it may act on a terminal
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f) c = '?';
    Log("etcd host " + shown + " not applied: " + why.substr(why.find('\n') + 1));
  }
  std::erase_if(etcdBadLogged_, [&bad](const auto& item) { return !bad.contains(item.first); });
  const NameChanges changes = CompareNames(etcd_, next);
  etcd_ = std::move(next);
  Apply();
  return changes;
}

void NameSources::Apply() {
  ServedNames merged = MergedNames(commandLine_, file_);
  for (const auto& [name, upstream] : etcd_)
    (IsNamePattern(name) ? merged.patterns : merged.exact).emplace(name, upstream);
  live_->Replace(std::move(merged.exact), std::move(merged.patterns));
}

ServedNames MergedNames(const HostTable& commandLine, const HostTable& fromFile) {
  ServedNames merged{commandLine, {}};
  merged.exact.reserve(commandLine.size() + fromFile.size());
  for (const auto& [name, upstream] : fromFile) (IsNamePattern(name) ? merged.patterns : merged.exact).emplace(name, upstream);
  return merged;
}

namespace {

class NamesFileWatch {
 public:
  NamesFileWatch(std::string path, HostTable commandLine, bool patternsAllowed, NamesFileContent atStart,
                 NameSources& sources)
      : path_(std::move(path)),
        commandLine_(std::move(commandLine)),
        patternsAllowed_(patternsAllowed),
        applied_(std::move(atStart)),
        sources_(sources) {
    auto slash = path_.rfind('/');
    directory_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    base_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  }

  [[noreturn]] void Run() {
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    Fd signals(::signalfd(-1, &hangup, SFD_CLOEXEC | SFD_NONBLOCK));
    if (signals.get() < 0) Log("names file " + path_ + ": " + SystemText("no SIGHUP reload (signalfd)"));
    Fd changes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    Watch(changes.get());
    // A change between the reading at start and the watch is seen now.
    if (IdentityAt(path_) != applied_.identity) Reload();
    for (;;) {
      std::array<pollfd, 2> fds{{{signals.get(), POLLIN, 0}, {changes.get(), POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        while (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        Watch(changes.get());  // a directory made anew is watched again
        Reload();
      }
      if (fds[1].revents & POLLIN) {
        const bool named = AwaitQuiet(changes.get());
        if (!watching_) Log("names file " + path_ + ": its directory is gone; SIGHUP watches it again");
        if (named || IdentityAt(path_) != applied_.identity) Reload();
      }
    }
  }

 private:
  // Watches the directory, not the file: a rename into place replaces the file, and a
  // watch on the file would stay with the old one.
  void Watch(int changes) {
    if (watching_ || changes < 0) return;
    constexpr std::uint32_t kEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                      IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(changes, directory_.c_str(), kEvents) < 0) {
      Log("names file " + path_ + ": " + SystemText(("cannot watch " + directory_).c_str()) +
          "; it is read again on SIGHUP only");
      return;
    }
    watching_ = true;
  }

  // Takes the events until the directory has been quiet for kQuietFor (at most
  // kBurstAtMost): whether one of them named the file.
  bool AwaitQuiet(int changes) {
    bool named = false;
    const Clock::time_point last = Clock::now() + kBurstAtMost;
    for (;;) {
      alignas(inotify_event) char buffer[16 * 1024];
      ssize_t n;
      while ((n = ::read(changes, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          if (event->len > 0 && base_ == event->name) named = true;
          if (event->mask & IN_IGNORED) watching_ = false;
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      const auto left = std::chrono::duration_cast<milliseconds>(last - Clock::now());
      if (left <= milliseconds::zero()) return named;
      pollfd fd{changes, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(std::min(left, kQuietFor).count())) == 0) return named;
    }
  }

  // Reads the file without any lock (handshakes go on with the table in force), then
  // puts the new table in force in one step.
  void Reload() {
    Result<NamesFileContent> read = ReadNamesFile(path_, commandLine_, patternsAllowed_);
    if (!read) {
      Log("names file " + path_ + " not applied: " + read.error().text());
      // Not taken for the content in force: the same bad file is not read again and
      // again for each event of its directory, but a change of it is.
      applied_.identity = IdentityAt(path_);
      return;
    }
    NamesFileContent content = std::move(*read);
    const NameChanges changes = CompareNames(applied_.pairs, content.pairs);
    sources_.SetFile(content.pairs);
    Log(FormatMessage("names file %s applied: %s names, %s added, %s removed, %s changed",
                      {path_, std::to_string(content.pairs.size()), std::to_string(changes.added),
                       std::to_string(changes.removed), std::to_string(changes.changed)}));
    applied_ = std::move(content);
  }

  const std::string path_;
  std::string directory_, base_;
  const HostTable commandLine_;
  const bool patternsAllowed_;
  NamesFileContent applied_;  // the file's names in force, and the identity last read
  NameSources& sources_;
  bool watching_ = false;
};

}  // namespace

void WatchNamesFile(std::string path, HostTable commandLine, bool patternsAllowed, NamesFileContent atStart,
                    NameSources& sources) {
  std::thread([watch = std::make_shared<NamesFileWatch>(std::move(path), std::move(commandLine), patternsAllowed,
                                                        std::move(atStart), sources)] { watch->Run(); })
      .detach();
}

}  // namespace tolvex
