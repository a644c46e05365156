// The cache directory store: reads, atomic writes, removes, modes and deadlines.

#include "certificates/cert_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "certificates/test_certs.h"

namespace tolvex {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Runs the certificate cache against real temporary directories and compares what it returns with
// what is then on disk. Tests plant files, links, modes or owners directly, call Read, Write or
// Remove under a deadline, and then look at content, permission bits and leftover names. Read
// gives a Result, while Write and Remove give an Error that is true on failure, so ASSERT_FALSE
// around a write demands success. errNoEntry stands for an absent entry and is kept apart from
// other failures, which the tests check by comparing against it.
mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Each call starts a new ten-second span, so a late step does not inherit the time that earlier
// steps used up.
Deadline Soon() { return Deadline::In(seconds(10)); }

// Sorted because a directory iterator gives no fixed order, and callers compare the result with
// literal lists.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Waits (bounded) until dir holds a temporary file of name: the name and nine digits.
bool WaitForTempFile(const fs::path& dir, const std::string& name) {
  // 500 rounds with a pause of 10 ms bound the wait at a little over five seconds. Polling allows
  // for a file that turns up after Write has already returned.
  for (int i = 0; i < 500; ++i) {
    for (const std::string& n : Names(dir)) {
      // For example.com, 11 characters long, a match has 20 characters. The digit search starts
      // behind the name, so digits or letters in the name itself play no part.
      if (n.size() == name.size() + 9 && n.starts_with(name) &&
          n.find_first_not_of("0123456789", name.size()) == std::string::npos) {
        return true;
      }
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

TEST(CertCache, MissingDirectoryOrFileIsErrNoEntry) {
  TempDir tmp;
  CertCache missingDir((tmp.path() / "not" / "there").string());
  Result<std::string> r = missingDir.Read(Soon(), "example.com");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), errNoEntry());
  EXPECT_FALSE(fs::exists(tmp.path() / "not")) << "a read creates nothing";

  CertCache cache(tmp.str());
  r = cache.Read(Soon(), "example.com");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), errNoEntry());
}

TEST(CertCache, FirstWriteCreatesDirectoriesAndFileWithTheirModes) {
  TempDir tmp;
  fs::path dir = tmp.path() / "a" / "b" / "cache";
  CertCache cache(dir.string() + "/");
  ASSERT_FALSE(cache.Write(Soon(), "example.com", "first"));
  // ModeOf keeps the set-ID and sticky bits too, so an unexpected one fails these comparisons as
  // well.
  EXPECT_EQ(ModeOf(tmp.path() / "a"), 0700u);
  EXPECT_EQ(ModeOf(tmp.path() / "a" / "b"), 0700u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(dir / "example.com"), 0600u);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"example.com"}) << "no temporary file stays";

  Result<std::string> r = cache.Read(Soon(), "example.com");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "first");

  // A replacement is a new file with mode 0600 again, whatever the old one had.
  ::chmod((dir / "example.com").c_str(), 0644);
  // Much longer than the five bytes it replaces, so a write cut short would show in the comparison
  // below.
  std::string big(100000, 'x');
  ASSERT_FALSE(cache.Write(Soon(), "example.com", big));
  EXPECT_EQ(ModeOf(dir / "example.com"), 0600u);
  EXPECT_EQ(*cache.Read(Soon(), "example.com"), big);
}

TEST(CertCache, ExistingDirectoryKeepsItsMode) {
  TempDir tmp;
  fs::path dir = tmp.path() / "shared";
  // mkdir applies the umask to its mode; the chmod after it makes the bits exactly 0755 whatever
  // the umask is.
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ::chmod(dir.c_str(), 0755);
  ASSERT_FALSE(CertCache(dir.string()).Write(Soon(), "n.example", "x"));
  EXPECT_EQ(ModeOf(dir), 0755u);
}

TEST(CertCache, PathIsCleaned) {
  TempDir tmp;
  // Reduces to sub2 below the temporary directory: the doubled slash and the dot vanish, and
  // "sub/.." cancels out without sub having to exist.
  CertCache cache(tmp.str() + "//./sub/../sub2/");
  ASSERT_FALSE(cache.Write(Soon(), "example.com", "x"));
  EXPECT_EQ(ReadFile(tmp.path() / "sub2" / "example.com"), "x");
  EXPECT_FALSE(fs::exists(tmp.path() / "sub"));
}

TEST(CertCache, WriteWhoseDeadlineHasPassedLeavesOldEntryAndTemporaryFile) {
  TempDir tmp;
  CertCache cache(tmp.str());
  ASSERT_FALSE(cache.Write(Soon(), "example.com", "old"));
  // A deadline one second in the past has expired before the call begins, so the outcome does not
  // depend on the speed of the disk.
  Error e = cache.Write(Deadline::At(Deadline::Clock::now() - seconds(1)), "example.com", "new");
  EXPECT_EQ(e, Deadline::errDeadlineExceeded());
  ASSERT_TRUE(WaitForTempFile(tmp.path(), "example.com"));
  EXPECT_EQ(*cache.Read(Soon(), "example.com"), "old");
}

// Entries that are no regular file of a sane size: each read fails at once with an
// error of its own (not errNoEntry, not the deadline), without reading the content.
TEST(CertCache, HostileEntriesFailAtOnce) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  // Opening a FIFO for reading normally blocks until a writer comes, and here none does.
  ASSERT_EQ(::mkfifo((dir / "fifo.example").c_str(), 0600), 0);
  // Reading this device to its end would never finish, and its reported size gives no warning of
  // that.
  fs::create_symlink("/dev/zero", dir / "zero.example");
  fs::create_directory(dir / "dir.example");
  {
    // Larger than the limit; sparse, so it costs no disk.
    int fd = ::open((dir / "huge.example").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 100 << 20), 0);
    ::close(fd);
  }
  // One byte more than 1 MiB, the smallest size that must be refused; the next test reads an entry
  // of exactly 1 MiB.
  WriteFile(dir / "limit.example", std::string((1 << 20) + 1, 'x'));
  for (const char* name : {"fifo.example", "zero.example", "dir.example", "huge.example", "limit.example"}) {
    // The deadline of 30 seconds lies far above the five seconds allowed, so a read that merely
    // waits for its deadline cannot pass as a quick failure.
    auto start = Deadline::Clock::now();
    Result<std::string> r = CertCache(tmp.str()).Read(Deadline::In(seconds(30)), name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_NE(r.error(), errNoEntry()) << name;
    EXPECT_NE(r.error(), Deadline::errDeadlineExceeded()) << name;
    EXPECT_LT(Deadline::Clock::now() - start, seconds(5)) << name;
  }
}

TEST(CertCache, EntriesUpToTheLimitAndSymlinksToRegularFilesAreRead) {
  TempDir tmp;
  const std::string full((1 << 20), 'y');
  WriteFile(tmp.path() / "full.example", full);
  WriteFile(tmp.path() / "elsewhere", "linked entry");
  fs::create_symlink(tmp.path() / "elsewhere", tmp.path() / "linked.example");
  CertCache cache(tmp.str());
  EXPECT_EQ(*cache.Read(Soon(), "full.example"), full);
  EXPECT_EQ(*cache.Read(Soon(), "linked.example"), "linked entry");
}

// Like ssh with loose key files: a directory that another user could write into is
// used for nothing, neither read, written nor removed from.
TEST(CertCache, ADirectoryOthersCanWriteIsRefused) {
  // Group write alone (0730), write for others alone (0707) and both are covered; the sticky bit
  // in 01777 does not excuse the write bits.
  for (mode_t mode : {0770, 0730, 0707, 0777, 01777}) {
    SCOPED_TRACE(mode);
    TempDir tmp;
    const fs::path dir = tmp.path() / "cache";
    // Created private and filled first, then opened up by chmod, so that the entry exists when the
    // refusal is tested.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    WriteFile(dir / "a.example", "x");
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    CertCache cache(dir.string());
    Result<std::string> r = cache.Read(Soon(), "a.example");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("refused"), std::string::npos) << r.error().text();
    EXPECT_TRUE(cache.Write(Soon(), "b.example", "y"));
    EXPECT_TRUE(cache.Remove(Soon(), "a.example"));
    // The refused write left neither an entry nor a temporary file, and the refused remove left
    // the old entry.
    EXPECT_EQ(Names(dir), std::vector<std::string>{"a.example"});
    ::chmod(dir.c_str(), 0700);
  }
  // Read and execute bits for others are fine.
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  WriteFile(tmp.path() / "a.example", "x");
  EXPECT_EQ(*CertCache(tmp.str()).Read(Soon(), "a.example"), "x");
}

TEST(CertCache, ADirectoryOfAnotherUserIsRefused) {
  TempDir tmp;
  fs::path dir = tmp.path() / "foreign";
  // Giving a directory away needs root, so an unprivileged run uses one that already belongs to
  // somebody else.
  if (::geteuid() == 0) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    WriteFile(dir / "a.example", "x");
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  } else {
    dir = "/usr/share";  // root's, and no write bits for others
  }
  Result<std::string> r = CertCache(dir.string()).Read(Soon(), "a.example");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("owned by uid"), std::string::npos) << r.error().text();
}

TEST(CertCache, RemoveDeletesAndAMissingEntryIsFine) {
  TempDir tmp;
  CertCache cache(tmp.str());
  ASSERT_FALSE(cache.Write(Soon(), "x.acme.invalid", "x"));
  EXPECT_FALSE(cache.Remove(Soon(), "x.acme.invalid"));
  EXPECT_FALSE(fs::exists(tmp.path() / "x.acme.invalid"));
  EXPECT_FALSE(cache.Remove(Soon(), "x.acme.invalid"));
  // A missing directory counts as a missing entry: there is nothing to remove, and that is
  // success.
  EXPECT_FALSE(CertCache((tmp.path() / "none").string()).Remove(Soon(), "x"));
}

TEST(CertCache, ZeroByteInNameFailsEveryOperation) {
  TempDir tmp;
  CertCache cache(tmp.str());
  WriteFile(tmp.path() / "a", "content of a");
  // The explicit length keeps the zero byte and the b. As a C string the name would end after "a",
  // which is the entry planted above.
  const std::string name("a\0b", 3);
  Result<std::string> r = cache.Read(Soon(), name);
  ASSERT_FALSE(r.ok()) << "must not read \"a\"";
  EXPECT_NE(r.error(), errNoEntry());
  EXPECT_TRUE(cache.Write(Soon(), name, "x"));
  EXPECT_TRUE(cache.Remove(Soon(), name));
  EXPECT_EQ(ReadFile(tmp.path() / "a"), "content of a");
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"a"});
  // The directory's own path is held to the same rule as the entry name.
  EXPECT_TRUE(CertCache(tmp.str() + std::string("\0x", 2)).Write(Soon(), "n", "x"));
}

TEST(CertCache, DirectoryThatIsAFileFailsEveryOperation) {
  TempDir tmp;
  WriteFile(tmp.path() / "file", "x");
  // A file in place of the directory is a fault of the setup and not an empty cache, so a read
  // must not answer errNoEntry.
  CertCache cache((tmp.path() / "file").string());
  Result<std::string> r = cache.Read(Soon(), "example.com");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error(), errNoEntry());
  EXPECT_TRUE(cache.Write(Soon(), "example.com", "x"));
  EXPECT_TRUE(cache.Remove(Soon(), "example.com"));
  CertCache below((tmp.path() / "file" / "sub").string());
  EXPECT_TRUE(below.Write(Soon(), "example.com", "x"));
  EXPECT_EQ(ReadFile(tmp.path() / "file"), "x");
}

TEST(CertCache, UnreadableEntryGivesTheOsError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir tmp;
  WriteFile(tmp.path() / "locked.example", "x");
  ::chmod((tmp.path() / "locked.example").c_str(), 0);
  Result<std::string> r = CertCache(tmp.str()).Read(Soon(), "locked.example");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error(), errNoEntry());
}

TEST(CertCache, ConcurrentWritesOfOneEntryLeaveOneWholeContent) {
  TempDir tmp;
  CertCache cache(tmp.str());
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it. Writer 2 fills its entries with
    // 5000 times the letter c, so the content tells who wrote it.
    writers.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) EXPECT_FALSE(cache.Write(Soon(), "e.example", std::string(5000, 'a' + i)));
    });
  }
  for (int k = 0; k < 50; ++k) {
    Result<std::string> r = cache.Read(Soon(), "e.example");
    if (!r.ok()) continue;  // before the first rename
    ASSERT_EQ(r->size(), 5000u);
    // Two different letters in one read would mean that it saw parts of two writes.
    EXPECT_EQ(r->find_first_not_of((*r)[0]), std::string::npos) << "a mixture was read";
  }
  for (auto& t : writers) t.join();
  // After 160 writes just the entry is left, without a temporary file.
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"e.example"});
}

}  // namespace
}  // namespace tolvex
