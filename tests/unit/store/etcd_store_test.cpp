// The etcd store against one real member on loopback (Debian's etcd, started and stopped
// by pid here), and its pure pieces: base64, key ranges, sealing.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "store/detail/etcd_client.h"
#include "store/detail/seal.h"
#include "store/store.h"

namespace tolvex {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kEtcd = "/usr/bin/etcd";

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Polls check every 20 ms for at most limit.
template <class F>
bool WaitFor(F check, milliseconds limit = milliseconds(10000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return check();
}

// One etcd member on free loopback ports in a temporary directory, for the whole suite.
class Member {
 public:
  Member() {
    dir_ = fs::temp_directory_path() / ("tolvex-etcd-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    client_ = "http://127.0.0.1:" + std::to_string(FreePort());
    std::string peer = "http://127.0.0.1:" + std::to_string(FreePort());
    std::vector<std::string> args = {kEtcd,
                                     "--data-dir",
                                     (dir_ / "data").string(),
                                     "--listen-client-urls",
                                     client_,
                                     "--advertise-client-urls",
                                     client_,
                                     "--listen-peer-urls",
                                     peer,
                                     "--initial-advertise-peer-urls",
                                     peer,
                                     "--initial-cluster",
                                     "default=" + peer};
    std::string log = (dir_ / "etcd.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(kEtcd, argv.data());
      ::_exit(127);
    }
    // Ready once a write goes through.
    EtcdClient probe(EtcdSettings{.endpoints = {client_}});
    ready_ = WaitFor([&] {
      return static_cast<bool>(probe.Call(Deadline::In(seconds(1)), "/v3/kv/put",
                                          {{"key", Base64Encode("probe")}, {"value", ""}},
                                          milliseconds(500)));
    });
  }
  ~Member() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  bool ready() const { return ready_; }
  const std::string& url() const { return client_; }

 private:
  fs::path dir_;
  std::string client_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

Member* member = nullptr;

class EtcdStoreTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (::access(kEtcd, X_OK) == 0) member = new Member();
  }
  static void TearDownTestSuite() {
    delete member;
    member = nullptr;
  }

 protected:
  void SetUp() override {
    if (member == nullptr) GTEST_SKIP() << kEtcd << " is not installed (scripts/install-deps installs it)";
    ASSERT_TRUE(member->ready()) << "the etcd member did not start";
    // Each test under a prefix of its own.
    prefix_ = "t" + std::to_string(++counter_) + "/";
  }
  EtcdSettings Settings() const { return EtcdSettings{.endpoints = {member->url()}, .prefix = prefix_}; }
  EtcdClient Raw() const { return EtcdClient(Settings()); }

  std::string prefix_;
  static inline int counter_ = 0;
};

Deadline Soon() { return Deadline::In(seconds(10)); }

TEST(EtcdCodec, Base64) {
  for (const std::string& plain : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                   std::string("foob"), std::string("fooba"), std::string("\xff\0\x7f", 3)}) {
    EXPECT_EQ(Base64Decode(Base64Encode(plain)), plain) << Base64Encode(plain);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  for (std::string_view bad : {"Zm9", "Zm=v", "Z===", "Zm9v!A==", "=m9v"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(EtcdCodec, PrefixRangeEnd) {
  EXPECT_EQ(PrefixRangeEnd("tolvex/"), "tolvex0");
  EXPECT_EQ(PrefixRangeEnd("a\xff"), "b");
  EXPECT_EQ(PrefixRangeEnd("\xff\xff"), std::string(1, '\0'));
}

TEST(Seal, OpensOnlyUnderItsNameAndKeyAndUnchanged) {
  StoreKey key{};
  key.fill(7);
  Result<std::string> sealed = Seal(key, "a.example", "secret key block");
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(sealed->find("secret"), std::string::npos);
  EXPECT_EQ(*Open(key, "a.example", *sealed), "secret key block");
  Result<std::string> again = Seal(key, "a.example", "secret key block");
  EXPECT_NE(*again, *sealed) << "a fresh nonce each time";

  StoreKey other = key;
  other[0] ^= 1;
  std::string flipped = *sealed;
  flipped[flipped.size() / 2] ^= 1;
  std::string newer = *sealed;
  newer[4] = 2;
  struct Case {
    const char* what;
    StoreKey key;
    std::string name;
    std::string value;
  } cases[] = {
      {"another name", key, "b.example", *sealed},
      {"another key", other, "a.example", *sealed},
      {"a changed byte", key, "a.example", flipped},
      {"cut short", key, "a.example", sealed->substr(0, 20)},
      {"half of it", key, "a.example", sealed->substr(0, sealed->size() / 2)},
      {"an unknown version", key, "a.example", newer},
      {"a value in clear", key, "a.example", "-----BEGIN EC PRIVATE KEY-----"},
  };
  for (const Case& c : cases) EXPECT_FALSE(Open(c.key, c.name, c.value)) << c.what;
}

TEST(EtcdFiles, StoreKeyAndAuthFiles) {
  fs::path dir = fs::temp_directory_path() / ("tolvex-etcd-files-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto write = [&](const char* name, const std::string& data) {
    std::FILE* f = std::fopen((dir / name).c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    return (dir / name).string();
  };
  EXPECT_TRUE(ReadStoreKeyFile(write("k32", std::string(32, 'k'))));
  EXPECT_FALSE(ReadStoreKeyFile(write("k33", std::string(32, 'k') + "\n")));
  EXPECT_FALSE(ReadStoreKeyFile(write("k0", "")));
  EXPECT_FALSE(ReadStoreKeyFile((dir / "missing").string()));
  auto auth = ReadEtcdAuthFile(write("auth", "tolvex\r\npass word:x\n"));
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->first, "tolvex");
  EXPECT_EQ(auth->second, "pass word:x");
  EXPECT_FALSE(ReadEtcdAuthFile(write("noauth", "\nsecret\n")));
  fs::remove_all(dir);
}

TEST_F(EtcdStoreTest, EntriesWrittenReadAndRemoved) {
  auto store = EtcdStore::Start(Settings());
  CertCache cache(store->backend());
  EXPECT_EQ(cache.Read(Soon(), "a.example").error(), errNoEntry());
  ASSERT_FALSE(cache.Write(Soon(), "a.example", "first"));
  ASSERT_FALSE(cache.Write(Soon(), "a.example", std::string("second\0with zero", 16)));
  EXPECT_EQ(*cache.Read(Soon(), "a.example"), std::string("second\0with zero", 16));
  EXPECT_FALSE(cache.Remove(Soon(), "a.example"));
  EXPECT_FALSE(cache.Remove(Soon(), "a.example")) << "a missing entry counts as removed";
  EXPECT_EQ(cache.Read(Soon(), "a.example").error(), errNoEntry());
  // Entries live under prefix + "cache/", in clear without a store key.
  ASSERT_FALSE(cache.Write(Soon(), "b.example", "plain"));
  Result<nlohmann::json> raw =
      Raw().Call(Soon(), "/v3/kv/range", {{"key", Base64Encode(prefix_ + "cache/b.example")}});
  ASSERT_TRUE(raw);
  EXPECT_EQ(Base64Decode((*raw)["kvs"][0]["value"].get<std::string>()), "plain");
  store->Stop();
}

TEST_F(EtcdStoreTest, SealedEntriesAndForeignValuesAreErrorsOfThatEntryOnly) {
  EtcdSettings sealedSettings = Settings();
  StoreKey key{};
  key.fill(3);
  sealedSettings.storeKey = key;
  auto sealedStore = EtcdStore::Start(sealedSettings);
  auto plainStore = EtcdStore::Start(Settings());
  CertCache sealed(sealedStore->backend()), plain(plainStore->backend());
  ASSERT_FALSE(sealed.Write(Soon(), "a.example", "-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_EQ(*sealed.Read(Soon(), "a.example"), "-----BEGIN EC PRIVATE KEY-----");
  Result<nlohmann::json> raw =
      Raw().Call(Soon(), "/v3/kv/range", {{"key", Base64Encode(prefix_ + "cache/a.example")}});
  std::string stored = *Base64Decode((*raw)["kvs"][0]["value"].get<std::string>());
  EXPECT_TRUE(LooksSealed(stored));
  EXPECT_EQ(stored.find("PRIVATE"), std::string::npos);
  // Without the key a sealed entry is an error, not a missing entry (which would be issued anew).
  Result<std::string> withoutKey = plain.Read(Soon(), "a.example");
  ASSERT_FALSE(withoutKey);
  EXPECT_NE(withoutKey.error(), errNoEntry());

  // Values another writer left: cut short, moved to another name, not base64 at all.
  EtcdClient raw2 = Raw();
  auto put = [&](const std::string& name, const std::string& value, bool encode = true) {
    ASSERT_TRUE(raw2.Call(
        Soon(), "/v3/kv/put",
        {{"key", Base64Encode(prefix_ + "cache/" + name)}, {"value", encode ? Base64Encode(value) : value}}));
  };
  put("short.example", stored.substr(0, stored.size() / 2));
  put("moved.example", stored);
  put("clear.example", "-----BEGIN EC PRIVATE KEY-----");
  for (const char* name : {"short.example", "moved.example", "clear.example"}) {
    Result<std::string> r = sealed.Read(Soon(), name);
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error(), errNoEntry()) << name;
    EXPECT_FALSE(sealed.Peek(name)) << name;
  }
  EXPECT_EQ(*sealed.Read(Soon(), "a.example"), "-----BEGIN EC PRIVATE KEY-----")
      << "the good entry is unharmed";
  sealedStore->Stop();
  plainStore->Stop();
}

TEST_F(EtcdStoreTest, WatchKeepsACopyAndTellsChangesOfOtherWriters) {
  auto here = EtcdStore::Start(Settings());
  auto there = EtcdStore::Start(Settings());
  std::mutex mu;
  std::vector<std::pair<std::string, std::optional<std::string>>> seen;
  CertCache(here->backend())
      .Subscribe([&](const std::string& name, const std::optional<std::string>& content) {
        std::lock_guard lock(mu);
        seen.emplace_back(name, content);
      });
  CertCache other(there->backend());
  ASSERT_FALSE(other.Write(Soon(), "x.acme.invalid", "validation"));
  CertCache mine(here->backend());
  EXPECT_TRUE(
      WaitFor([&] { return mine.Peek("x.acme.invalid") == std::optional<std::string>("validation"); }));
  ASSERT_FALSE(other.Remove(Soon(), "x.acme.invalid"));
  EXPECT_TRUE(WaitFor([&] { return !mine.Peek("x.acme.invalid"); }));
  // Keys beside the cache prefix (locks, other prefixes) are not entries.
  ASSERT_TRUE(Raw().Call(Soon(), "/v3/kv/put", {{"key", Base64Encode(prefix_ + "lock/x")}, {"value", ""}}));
  ASSERT_FALSE(other.Write(Soon(), "last.example", "v"));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return seen.size() >= 3;
  }));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::optional<std::string>>("x.acme.invalid", "validation")));
  EXPECT_EQ(seen[1], (std::pair<std::string, std::optional<std::string>>("x.acme.invalid", std::nullopt)));
  EXPECT_EQ(seen[2], (std::pair<std::string, std::optional<std::string>>("last.example", "v")));
  here->Stop();
  there->Stop();
}

TEST_F(EtcdStoreTest, LockIsHeldByOneAtATimeAndReleasedWhenDropped) {
  auto a = EtcdStore::Start(Settings());
  auto b = EtcdStore::Start(Settings());
  auto held = a->issuanceLock().Hold(Soon(), "a.example");
  ASSERT_TRUE(held) << held.error().text();
  // Held elsewhere: the wait ends at the deadline.
  auto start = std::chrono::steady_clock::now();
  auto blocked = b->issuanceLock().Hold(Deadline::In(milliseconds(800)), "a.example");
  EXPECT_FALSE(blocked);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  // Another name is free.
  EXPECT_TRUE(b->issuanceLock().Hold(Soon(), "b.example"));
  // A waiter gets the lock as soon as the holder lets go.
  std::optional<std::chrono::steady_clock::time_point> got;
  std::thread waiter([&] {
    auto h = b->issuanceLock().Hold(Soon(), "a.example");
    if (h) got = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(milliseconds(300));
  auto released = std::chrono::steady_clock::now();
  held->reset();
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_LT(*got - released, seconds(5));
  a->Stop();
  b->Stop();
}

TEST_F(EtcdStoreTest, LockOutlivesItsLeaseTimeWhileKeptAlive) {
  EtcdSettings s = Settings();
  s.lockTtl = seconds(2);
  auto a = EtcdStore::Start(s);
  auto b = EtcdStore::Start(s);
  auto held = a->issuanceLock().Hold(Soon(), "a.example");
  ASSERT_TRUE(held);
  EXPECT_FALSE(b->issuanceLock().Hold(Deadline::In(seconds(4)), "a.example"))
      << "kept alive past its 2 s lease";
  a->Stop();
  b->Stop();
}

TEST_F(EtcdStoreTest, MembersTriedInTurnAndAnUnreachableClusterFailsSoon) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(FreePort());
  EtcdSettings s = Settings();
  s.endpoints = {dead, member->url()};
  auto store = EtcdStore::Start(s);
  CertCache cache(store->backend());
  EXPECT_FALSE(cache.Write(Soon(), "a.example", "v"));
  EXPECT_EQ(*cache.Read(Soon(), "a.example"), "v");
  store->Stop();

  s.endpoints = {dead};
  auto away = EtcdStore::Start(s);
  auto start = std::chrono::steady_clock::now();
  Result<std::string> r = CertCache(away->backend()).Read(Deadline::In(seconds(60)), "a.example");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error(), errNoEntry());
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10)) << "a few rounds, not the whole deadline";
  EXPECT_FALSE(away->issuanceLock().Hold(Deadline::In(seconds(60)), "a.example"));
  away->Stop();
}

}  // namespace
}  // namespace tolvex
