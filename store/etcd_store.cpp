// The etcd store. Keys: prefix + "cache/" + entry name for the entries, prefix + "lock/" +
// name for the issuance locks, prefix + "hosts/" + name for served names. One thread
// keeps a watch on the entries (and one on the hosts, once asked for): it seeds a copy
// in memory with a range of the whole prefix, then applies the watch's events from the
// next revision on, and tells of every change. After a broken stream it resumes at the
// revision that follows the last one seen (a range again when that revision has been
// compacted away).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "store/detail/etcd_client.h"
#include "store/detail/seal.h"
#include "store/store.h"

namespace tolvex {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kSeedDeadline = seconds(10);
constexpr auto kReleaseDeadline = seconds(5);
constexpr milliseconds kFirstBackoff{250};
constexpr milliseconds kMaxBackoff{4000};
constexpr std::size_t kMaxSecretFileBytes = 4096;

// O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The size is
// checked after each append, so a file of exactly 4096 bytes passes, and a larger one is given up
// at most one buffer later.
Result<std::string> ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may change errno.
      int err = errno;
      ::close(fd);
      return Error("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxSecretFileBytes) {
      ::close(fd);
      return Error(path + ": larger than " + std::to_string(kMaxSecretFileBytes) + " bytes");
    }
  }
  ::close(fd);
  return out;
}

// A string field of a reply ("" when absent: the gateway leaves out default values).
std::string Text(const json& doc, const char* field) {
  auto it = doc.find(field);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The gateway writes 64-bit integers as JSON strings. An absent field, a bare JSON number, and
// text that is no number or out of range all give 0, so callers cannot tell these from a real 0.
std::int64_t Int64(const json& doc, const char* field) {
  std::string t = Text(doc, field);
  if (t.empty()) return 0;
  try {
    return std::stoll(t);
  } catch (const std::exception&) {
    return 0;
  }
}

// Declared ahead because each HeldLock holds its Store while Store creates HeldLocks. The HeldLock
// methods that call into the store are defined below it, where the type is complete.
class Store;

// A held lock: its lease is kept alive by a thread of its own until it is released.
class HeldLock final : public IssuanceLock::Held {
 public:
  HeldLock(std::shared_ptr<Store> store, std::string name, std::string lease);
  ~HeldLock() override;
  // Needs no mu_: the keeper thread does not read key_, and the destructor reads it after joining
  // that thread.
  void SetKey(std::string key) { key_ = std::move(key); }

 private:
  void KeepAlive();

  std::shared_ptr<Store> store_;
  const std::string name_;
  const std::string lease_;
  std::string key_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread keeper_;
};

// One object serves as store, cache backend and issuance lock. Read, Write, Remove and Hold send
// requests on the caller's thread, while the watch threads fill the in-memory copies that Peek and
// the callbacks are served from. stopMu_, subsMu_ and the mu of each copy guard separate state,
// and callbacks run with none of them held, so a callback may call back into the store.
class Store final : public EtcdStore,
                    public CacheBackend,
                    public IssuanceLock,
                    public std::enable_shared_from_this<Store> {
 public:
  explicit Store(EtcdSettings settings)
      : client_(std::move(settings)),
        cachePrefix_(client_.settings().prefix + "cache/"),
        lockPrefix_(client_.settings().prefix + "lock/") {
    entries_.prefix = cachePrefix_;
    entries_.tell = [this](const std::vector<Change>& changes) { Tell(changes); };
    hosts_.prefix = client_.settings().prefix + "hosts/";
  }
  ~Store() override { Stop(); }

  void StartWatch() {
    watcher_ = std::thread([this] { WatchLoop(entries_); });
  }

  // ---- EtcdStore ----

  std::shared_ptr<CacheBackend> backend() override {
    // Shares ownership of the whole Store while pointing at its CacheBackend part, so a backend
    // still in use keeps the store alive. shared_from_this needs the Store to be owned by a
    // shared_ptr already, as Start arranges.
    return std::shared_ptr<CacheBackend>(shared_from_this(), this);
  }
  IssuanceLock& issuanceLock() override { return *this; }

  void Stop() override {
    {
      std::lock_guard lock(stopMu_);
      // Set under stopMu_ so that a Pause that has just checked the flag cannot miss the
      // notification. It is atomic as well because Stream reads it without the mutex.
      stop_ = true;
      stopCv_.notify_all();
    }
    // Stop may be called from a callback on a watch thread. A thread cannot join itself, so that
    // one is passed over.
    for (std::thread* t : {&watcher_, &hostsWatcher_})
      if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
    std::lock_guard lock(subsMu_);
    subscribers_.clear();
  }

  void WatchHosts(HostsFn fn) override {
    if (hostsWatcher_.joinable() || Stopping()) return;  // one watch of the hosts
    // The list of changes is ignored: fn gets the full map each time, including an empty one after
    // a first range without hosts. The map is copied under the mutex and handed over outside it.
    hosts_.tell = [this, fn = std::move(fn)](const std::vector<Change>&) {
      std::map<std::string, std::string> copy;
      {
        std::lock_guard lock(hosts_.mu);
        copy = hosts_.mirror;
      }
      fn(copy);
    };
    hostsWatcher_ = std::thread([this] { WatchLoop(hosts_); });
  }

  // ---- CacheBackend ----

  Result<std::string> Read(const Deadline& deadline, const std::string& name) override {
    if (name.empty()) return Error("empty cache entry name");
    Result<json> doc = client_.Call(deadline, "/v3/kv/range", {{"key", Base64Encode(cachePrefix_ + name)}});
    if (!doc) return doc.error();
    auto kvs = doc->find("kvs");
    // The gateway leaves out an empty list, so a missing "kvs" means that the key does not exist.
    // This is told apart from a failed request by errNoEntry.
    if (kvs == doc->end() || !kvs->is_array() || kvs->empty()) return errNoEntry();
    std::optional<std::string> raw = Base64Decode(Text((*kvs)[0], "value"));
    if (!raw) return Error("etcd entry \"" + name + "\": value is not base64");
    return Unseal(name, *raw);
  }

  Error Write(const Deadline& deadline, const std::string& name, std::string_view content) override {
    if (name.empty()) return Error("empty cache entry name");
    std::string value(content);
    if (const auto& key = client_.settings().storeKey) {
      // Sealed under the entry name without the prefix, the same name Unseal passes to Open. Using
      // the full key on one side only would make each entry fail to open.
      Result<std::string> sealed = Seal(*key, name, content);
      if (!sealed) return sealed.error();
      value = std::move(*sealed);
    }
    Result<json> doc = client_.Call(
        deadline, "/v3/kv/put", {{"key", Base64Encode(cachePrefix_ + name)}, {"value", Base64Encode(value)}});
    return doc ? Error() : doc.error();
  }

  // Without a range_end etcd deletes just this one key. Deleting a key that does not exist is a
  // success there, so it is one here too.
  Error Remove(const Deadline& deadline, const std::string& name) override {
    if (name.empty()) return Error("empty cache entry name");
    Result<json> doc =
        client_.Call(deadline, "/v3/kv/deleterange", {{"key", Base64Encode(cachePrefix_ + name)}});
    return doc ? Error() : doc.error();
  }

  // Answers from the watched copy without a request. Write does not touch that copy, so a new
  // value shows up here once its watch event has arrived. An entry that does not open looks the
  // same as an absent one.
  std::optional<std::string> Peek(const std::string& name) override {
    std::string raw;
    {
      std::lock_guard lock(entries_.mu);
      auto it = entries_.mirror.find(name);
      if (it == entries_.mirror.end()) return std::nullopt;
      raw = it->second;
    }
    Result<std::string> content = Unseal(name, raw);
    if (!content) return std::nullopt;
    return std::move(*content);
  }

  void Subscribe(ChangeFn fn) override {
    std::lock_guard lock(subsMu_);
    subscribers_.push_back(std::move(fn));
  }

  // ---- IssuanceLock ----

  Result<std::unique_ptr<Held>> Hold(const Deadline& deadline, const std::string& name) override {
    Result<json> grant = client_.Call(deadline, "/v3/lease/grant",
                                      {{"TTL", std::to_string(client_.settings().lockTtl.count())}});
    if (!grant) return Error("etcd lock of \"" + name + "\": lease: " + grant.error().text());
    std::string lease = Text(*grant, "ID");
    if (lease.empty()) return Error("etcd lock of \"" + name + "\": lease grant without an ID");
    // Created before the lock is asked for, so the lease is kept alive during a long wait. It also
    // cleans up: on the error returns below its destructor revokes the lease, and without a key it
    // skips the unlock.
    auto held = std::make_unique<HeldLock>(shared_from_this(), name, lease);
    // The lock's call waits while another process holds the lock.
    auto wait = std::chrono::duration_cast<milliseconds>(deadline.Remaining());
    Result<json> locked = client_.Call(deadline, "/v3/lock/lock",
                                       {{"name", Base64Encode(lockPrefix_ + name)}, {"lease", lease}}, wait);
    if (!locked) return Error("etcd lock of \"" + name + "\": " + locked.error().text());
    // Kept in the base64 form of the reply, which is the form the unlock request needs.
    std::string key = Text(*locked, "key");
    if (key.empty()) return Error("etcd lock of \"" + name + "\": answer without a key");
    held->SetKey(std::move(key));
    return std::unique_ptr<Held>(std::move(held));
  }

  EtcdClient& client() { return client_; }

 private:
  // With a store key there is no fallback to the raw value when Open fails. Without one, a value
  // that looks sealed is an error, so ciphertext is not passed on as content.
  Result<std::string> Unseal(const std::string& name, const std::string& raw) const {
    if (const auto& key = client_.settings().storeKey) {
      Result<std::string> plain = Open(*key, name, raw);
      if (!plain) return Error("etcd entry \"" + name + "\": " + plain.error().text());
      return plain;
    }
    if (LooksSealed(raw)) return Error("etcd entry \"" + name + "\" is sealed, and no store key is set");
    return raw;
  }

  // Waits for d or until Stop; whether the store is stopping.
  bool Pause(milliseconds d) {
    std::unique_lock lock(stopMu_);
    return stopCv_.wait_for(lock, d, [&] { return stop_.load(); });
  }

  bool Stopping() {
    std::lock_guard lock(stopMu_);
    return stop_.load();
  }

  using Change = std::pair<std::string, std::optional<std::string>>;

  // Works on a copy of the subscriber list, so a subscriber may call Subscribe from its callback;
  // the new one is told from the next batch on. A change without a value is passed on as a
  // removal. A value that does not open is logged and skipped, so subscribers do not mistake it
  // for a removal.
  void Tell(const std::vector<Change>& changes) {
    if (changes.empty()) return;
    std::vector<ChangeFn> subs;
    {
      std::lock_guard lock(subsMu_);
      subs = subscribers_;
    }
    for (const auto& [name, raw] : changes) {
      std::optional<std::string> content;
      if (raw) {
        Result<std::string> plain = Unseal(name, *raw);
        if (!plain) {
          Log(plain.error().text() + "; the entry is left alone");
          continue;
        }
        content = std::move(*plain);
      }
      for (const ChangeFn& fn : subs) fn(name, content);
    }
  }

  // One watched prefix: the copy of its keys (names after the prefix) and values.
  struct Watched {
    std::string prefix;
    std::mutex mu;  // held for lookups and updates of the copy, never across a request
    std::map<std::string, std::string> mirror;
    bool seeded = false;  // the first range has been told (even an empty one)
    std::function<void(const std::vector<Change>&)> tell;  // outside mu
  };

  // The name of a key under w's prefix; nullopt for any other key.
  static std::optional<std::string> NameOf(const Watched& w, const json& kv) {
    std::optional<std::string> key = Base64Decode(Text(kv, "key"));
    if (!key || !key->starts_with(w.prefix) || key->size() == w.prefix.size()) return std::nullopt;
    return key->substr(w.prefix.size());
  }

  // The whole prefix at one revision: the copy is replaced, and every difference told.
  Result<std::int64_t> Seed(Watched& w) {
    Result<json> doc = client_.Call(
        Deadline::In(kSeedDeadline), "/v3/kv/range",
        {{"key", Base64Encode(w.prefix)}, {"range_end", Base64Encode(PrefixRangeEnd(w.prefix))}});
    if (!doc) return doc.error();
    std::int64_t revision = doc->contains("header") ? Int64((*doc)["header"], "revision") : 0;
    std::map<std::string, std::string> fresh;
    if (auto kvs = doc->find("kvs"); kvs != doc->end() && kvs->is_array()) {
      for (const json& kv : *kvs) {
        std::optional<std::string> name = NameOf(w, kv);
        std::optional<std::string> value = Base64Decode(Text(kv, "value"));
        if (name && value) fresh[*name] = std::move(*value);
      }
    }
    std::vector<Change> changes;
    bool first = false;
    {
      std::lock_guard lock(w.mu);
      first = !w.seeded;
      w.seeded = true;
      // Old copy {a:1, b:2} and fresh {a:1, c:3} give the changes c=3 and b removed; a is not told
      // again.
      for (const auto& [name, value] : fresh) {
        auto it = w.mirror.find(name);
        if (it == w.mirror.end() || it->second != value) changes.emplace_back(name, value);
      }
      for (const auto& [name, value] : w.mirror) {
        if (fresh.count(name) == 0) changes.emplace_back(name, std::nullopt);
      }
      w.mirror = std::move(fresh);
    }
    // Told after mu is released, since the hosts callback locks it again and a subscriber may call
    // Peek. The first seed is told even without changes: Tell ignores an empty list, but the hosts
    // callback reports its empty map.
    if (!changes.empty() || first) w.tell(changes);
    return revision;
  }

  // One line of the watch stream. Sets reseed when the watch was cancelled (compacted).
  void OnWatchLine(Watched& w, std::string_view line, std::int64_t& revision, bool& reseed) {
    // Parsed without exceptions: a malformed line gives a discarded value, which is no object and
    // is ignored.
    json doc = json::parse(line, nullptr, false);
    if (!doc.is_object()) return;
    const json& result = doc.contains("result") ? doc["result"] : doc;
    if (!result.is_object()) return;
    if (Int64(result, "compact_revision") > 0 ||
        (result.contains("canceled") && result["canceled"] == true)) {
      reseed = true;
      return;
    }
    auto events = result.find("events");
    if (events == result.end() || !events->is_array()) return;
    std::vector<Change> changes;
    {
      std::lock_guard lock(w.mu);
      for (const json& event : *events) {
        if (!event.is_object() || !event.contains("kv") || !event["kv"].is_object()) continue;
        const json& kv = event["kv"];
        // Raised before the name is checked, so events that are skipped below still move the
        // resume point on. The maximum keeps it from ever going back.
        revision = std::max(revision, Int64(kv, "mod_revision"));
        std::optional<std::string> name = NameOf(w, kv);
        if (!name) continue;
        if (Text(event, "type") == "DELETE") {
          w.mirror.erase(*name);
          changes.emplace_back(*name, std::nullopt);
          continue;
        }
        std::optional<std::string> value = Base64Decode(Text(kv, "value"));
        if (!value) continue;
        w.mirror[*name] = *value;
        changes.emplace_back(*name, std::move(*value));
      }
    }
    if (!changes.empty()) w.tell(changes);
  }

  // Runs on a watch thread until Stop. The local seeded says whether the copy and revision are
  // good enough to resume from; a broken stream leaves it true, so the next round skips the range.
  // After a seed at revision 41 the watch starts at 42, and if the last event seen had revision 45
  // it resumes at 46, without gap or repeat.
  void WatchLoop(Watched& w) {
    std::int64_t revision = 0;
    bool seeded = false;
    milliseconds backoff = kFirstBackoff;
    while (!Stopping()) {
      if (!seeded) {
        Result<std::int64_t> seed = Seed(w);
        if (!seed) {
          if (Pause(backoff)) return;
          // Waits of 250, 500, 1000, 2000 and then 4000 ms while nothing succeeds.
          backoff = std::min(backoff * 2, kMaxBackoff);
          continue;
        }
        revision = *seed;
        seeded = true;
      }
      json request = {{"create_request",
                       {{"key", Base64Encode(w.prefix)},
                        {"range_end", Base64Encode(PrefixRangeEnd(w.prefix))},
                        {"start_revision", std::to_string(revision + 1)}}}};
      bool reseed = false;
      bool gotLine = false;
      Error ended = client_.Stream(
          "/v3/watch", request,
          [&](std::string_view line) {
            gotLine = true;
            OnWatchLine(w, line, revision, reseed);
          },
          stop_);
      if (reseed) seeded = false;
      // A stream that delivered a line shows that a member answers, so the next wait is the short
      // one. The pause still follows, which keeps streams that end at once from turning this into
      // a busy loop.
      if (gotLine) backoff = kFirstBackoff;
      if (Pause(backoff)) return;
      backoff = std::min(backoff * 2, kMaxBackoff);
    }
  }

  // Must stay ahead of the two prefixes: members are initialized in the order declared, and both
  // are built from client_.settings().
  EtcdClient client_;
  const std::string cachePrefix_;
  const std::string lockPrefix_;

  Watched entries_;  // entry name -> stored value (sealed or not)
  Watched hosts_;    // name -> upstream

  std::mutex subsMu_;
  std::vector<ChangeFn> subscribers_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  std::atomic<bool> stop_{false};
  std::thread watcher_, hostsWatcher_;
};

HeldLock::HeldLock(std::shared_ptr<Store> store, std::string name, std::string lease)
    : store_(std::move(store)), name_(std::move(name)), lease_(std::move(lease)) {
  // Started last, when the mutex, the condition variable and the ids the thread uses are all set
  // up.
  keeper_ = std::thread([this] { KeepAlive(); });
}

// The keeper is joined first, so no keepalive runs beside the unlock and the revoke. Their results
// are dropped: if both fail, nothing renews the lease any more and etcd ends it, and the lock with
// it, when its TTL runs out.
HeldLock::~HeldLock() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  keeper_.join();
  // Revoking the lease releases the lock too; unlocking first tells the next waiter at once.
  if (!key_.empty())
    (void)store_->client().Call(Deadline::In(kReleaseDeadline), "/v3/lock/unlock", {{"key", key_}});
  (void)store_->client().Call(Deadline::In(kReleaseDeadline), "/v3/lease/revoke", {{"ID", lease_}});
}

void HeldLock::KeepAlive() {
  // With a TTL of 30 s, each wait is 10 s and each call gets a deadline of 10 s. A failed call is
  // not reported, just tried again after the next wait.
  const auto every = std::chrono::duration_cast<milliseconds>(store_->client().settings().lockTtl) / 3;
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, every, [&] { return done_; })) {
    // Released during the request so that the destructor can set done_ meanwhile; its join then
    // waits for the call to finish.
    lock.unlock();
    Result<json> doc = store_->client().Call(Deadline::In(every), "/v3/lease/keepalive", {{"ID", lease_}});
    lock.lock();
    if (doc && !done_) {
      const json& result = doc->contains("result") ? (*doc)["result"] : *doc;
      // etcd answers with a TTL of 0 for a lease that is gone, and the gateway leaves out a zero
      // field; Int64 gives 0 either way. Renewal cannot bring the lease back, so the thread ends.
      if (Int64(result, "TTL") <= 0) {
        Log("etcd: the lease of the issuance lock of " + name_ +
            " has run out; another machine may take the lock and issue the name as well");
        return;
      }
    }
  }
}

}  // namespace

Result<std::pair<std::string, std::string>> ReadEtcdAuthFile(const std::string& path) {
  Result<std::string> text = ReadSmallFile(path);
  if (!text) return text.error();
  std::string_view rest = *text;
  // Takes the next line off rest, without its "\n" or "\r\n". "user\r\npw\n" gives "user" and then
  // "pw". Once rest is used up it gives "", so a file of one line means an empty password, and
  // lines after the second are ignored.
  auto line = [&rest] {
    std::size_t nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (l.ends_with('\r')) l.remove_suffix(1);
    return std::string(l);
  };
  std::string user = line();
  std::string password = line();
  if (user.empty()) return Error(path + ": the first line must hold the etcd user name");
  return std::pair{std::move(user), std::move(password)};
}

Result<StoreKey> ReadStoreKeyFile(const std::string& path) {
  Result<std::string> bytes = ReadSmallFile(path);
  if (!bytes) return bytes.error();
  StoreKey key{};
  // Checked before the copy, which would otherwise write past the end of key or leave part of it
  // zero. The match is exact, so a newline after the key makes the file too long.
  if (bytes->size() != key.size()) {
    return Error(
        path + ": a store key file holds exactly 32 bytes (for example from head -c 32 /dev/urandom), not " +
        std::to_string(bytes->size()));
  }
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// The thread is started once the Store is complete and owned by a shared_ptr. Start does not wait
// for the first range, so it returns even while etcd cannot be reached, and Peek finds nothing
// until a seed has succeeded.
std::shared_ptr<EtcdStore> EtcdStore::Start(EtcdSettings settings) {
  auto store = std::make_shared<Store>(std::move(settings));
  store->StartWatch();
  return store;
}

}  // namespace tolvex
