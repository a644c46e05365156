// The certificate manager: name checks, memory and cache lookups, the one first
// issuance per name, the barrier after a failure, renewal timers and challenge names.

#include "base/log.h"
#include "certificates/cert_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "certificates/detail/cert_events.h"
#include "certificates/entry_codec.h"
#include "certificates/test_certs.h"
#include "certificates/validate_chain.h"

namespace tolvex {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::MakeLeaf;
using testing::NewEcKey;
using testing::TempDir;
using testing::WallClock;

// Drives the certificate manager through handshakes with a fake clock and a fake issuer, so that
// days of renewal pass at once and without a network. Hello hands a client hello to the manager
// and gathers the answer, returned or called back, in a Call. FakeTimers keeps the functions the
// manager arms and runs them as a test advances the clock; FakeIssuer counts requests, can be held
// shut or made to fail, and dates its leaves by that clock. Tests then compare counts, delays,
// cache entries and the certificate presented next. Gates are opened before a manager is
// destroyed.
constexpr auto kDay = hours(24);
constexpr auto kWait = seconds(20);  // bound of every wait in these tests

// A wall clock that moves only when told, and timers that fire as it moves.
class FakeTimers final : public TimerSource {
 public:
  WallClock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  std::uint64_t After(nanoseconds delay, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    const std::uint64_t number = ++armed_;
    timers_.emplace(now_ + delay, Timer{number, std::move(fn)});
    lastArmed_ = delay;
    return number;
  }
  void Cancel(std::uint64_t number) override {
    std::lock_guard lock(mu_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.number != number) continue;
      timers_.erase(it);
      return;
    }
  }

  // Moves the clock forward, running the timers that fall due in order, on this thread.
  void Advance(nanoseconds d) {
    std::unique_lock lock(mu_);
    const WallClock::time_point target = now_ + d;
    while (!timers_.empty() && timers_.begin()->first <= target) {
      now_ = std::max(now_, timers_.begin()->first);
      std::function<void()> fn = std::move(timers_.begin()->second.fn);
      timers_.erase(timers_.begin());
      lock.unlock();
      fn();
      lock.lock();
    }
    now_ = target;
  }

  nanoseconds LastArmed() {
    std::lock_guard lock(mu_);
    return lastArmed_;
  }
  std::size_t Pending() {
    std::lock_guard lock(mu_);
    return timers_.size();
  }
  // How long until the earliest pending timer is due.
  nanoseconds UntilNext() {
    std::lock_guard lock(mu_);
    return timers_.empty() ? nanoseconds::max() : timers_.begin()->first - now_;
  }

 private:
  std::mutex mu_;
  WallClock::time_point now_ = WallClock::now();
  struct Timer {
    std::uint64_t number;
    std::function<void()> fn;
  };
  std::multimap<WallClock::time_point, Timer> timers_;
  nanoseconds lastArmed_{-1};
  std::uint64_t armed_ = 0;
};

// Issues leaves for the requested key and name, valid from the fake clock's now.
class FakeIssuer final : public CertificateIssuer {
 public:
  explicit FakeIssuer(FakeTimers& clock) : clock_(clock) {}

  Result<IssuedCertificate> ObtainCertificate(const Deadline&, const PKey& key, const std::string& name,
                                              const X509* replaces) override {
    std::function<void(const std::string&)> onCall;
    {
      std::lock_guard lock(mu_);
      onCall = onCall_;
    }
    if (onCall) onCall(name);  // before the call is counted, so that waiters see its effect
    std::unique_lock lock(mu_);
    ++calls_;
    mostAtOnce_ = std::max(mostAtOnce_, ++atOnce_);
    struct Out {
      int& n;
      ~Out() { --n; }
    } out{atOnce_};  // under the lock again when the call returns
    keys_.push_back(key);
    names_.push_back(name);
    replaces_.push_back(replaces ? testing::DerOf(replaces) : Der{});
    cv_.notify_all();
    cv_.wait_for(lock, kWait, [&] { return open_; });
    if (failure_) return failure_;
    Der leaf = MakeLeaf(key, name, validFor_, clock_.Now() - backdate_);
    lastChain_ = {leaf};
    return IssuedCertificate{{leaf}, *ParseCertificate(leaf)};
  }

  void Close() {
    Set([&] { open_ = false; });
  }
  void Open() {
    Set([&] { open_ = true; });
  }
  void Fail(Error e) {
    Set([&] { failure_ = std::move(e); });
  }
  void Succeed() {
    Set([&] { failure_ = Error(); });
  }
  void Validity(WallClock::duration validFor, WallClock::duration backdate = {}) {
    Set([&] { validFor_ = validFor, backdate_ = backdate; });
  }
  void OnCall(std::function<void(const std::string&)> fn) {
    Set([&] { onCall_ = std::move(fn); });
  }

  using WindowFn = std::function<Result<std::optional<RenewalWindow>>(const X509* leaf)>;
  // Without a function set it answers success with an empty optional, which stands for an
  // authority that offers no renewal information. The function is called outside the lock, as the
  // issuance hook is.
  Result<std::optional<RenewalWindow>> SuggestedRenewal(const Deadline&, const X509* leaf) override {
    WindowFn fn;
    {
      std::lock_guard lock(mu_);
      ++windowCalls_;
      fn = windowFn_;
    }
    return fn ? fn(leaf) : std::optional<RenewalWindow>{};
  }
  void Windows(WindowFn fn) {
    Set([&] { windowFn_ = std::move(fn); });
  }
  int WindowCalls() {
    std::lock_guard lock(mu_);
    return windowCalls_;
  }
  // The DER of the certificate each call named as replaced, empty for none.
  std::vector<Der> Replaces() {
    std::lock_guard lock(mu_);
    return replaces_;
  }

  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The most calls that were under way at one time.
  int MostAtOnce() {
    std::lock_guard lock(mu_);
    return mostAtOnce_;
  }
  bool WaitForCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return calls_ >= n; });
  }
  std::vector<PKey> Keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    return names_;
  }
  std::vector<Der> LastChain() {
    std::lock_guard lock(mu_);
    return lastChain_;
  }

 private:
  // Makes the change under the lock and wakes the waiters, so an exchange held at the gate notices
  // at once. The function passed in must not call this issuer's locking methods.
  template <class F>
  void Set(F f) {
    std::lock_guard lock(mu_);
    f();
    cv_.notify_all();
  }

  FakeTimers& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  int atOnce_ = 0, mostAtOnce_ = 0;
  bool open_ = true;
  // An empty error means that issuances succeed.
  Error failure_;
  WallClock::duration validFor_ = 90 * kDay;
  WallClock::duration backdate_{};
  std::function<void(const std::string&)> onCall_;
  WindowFn windowFn_;
  int windowCalls_ = 0;
  std::vector<Der> replaces_;
  std::vector<PKey> keys_;
  std::vector<std::string> names_;
  std::vector<Der> lastChain_;
};

// One CertificateForHello call and its outcome, whichever way it comes.
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<ServedCertificatePtr>> result;
  // True when the answer was the return value of the call itself, made on the caller's thread, and
  // not a later callback.
  bool immediate = false;
  // Counted separately because a second callback would simply overwrite the result and go
  // unnoticed.
  int callbacks = 0;

  // Hands out a copy and keeps the result, so it can be called repeatedly. A callback that does
  // not come turns into an error after the bound instead of a hanging test.
  Result<ServedCertificatePtr> Wait() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kWait, [&] { return result.has_value(); }))
      return Error("test: no answer in time");
    return *result;
  }
  bool Done() {
    std::lock_guard lock(mu);
    return result.has_value();
  }
};

// The callback holds a share of the Call, so an answer that arrives on another thread after the
// test has dropped its own pointer still has a place to go.
std::shared_ptr<Call> Hello(CertManager& manager, const std::string& name,
                            std::vector<std::string> alpnProtocols = {}) {
  auto call = std::make_shared<Call>();
  ClientHelloSummary hello;
  hello.serverName = name;
  hello.alpnProtocols = std::move(alpnProtocols);
  auto answer = manager.CertificateForHello(hello, [call](Result<ServedCertificatePtr> r) {
    std::lock_guard lock(call->mu);
    ++call->callbacks;
    call->result.emplace(std::move(r));
    call->cv.notify_all();
  });
  // An engaged optional is the answer itself. An empty one means that the callback will bring it,
  // possibly before this line is reached, so the result must not be touched then.
  if (answer) {
    std::lock_guard lock(call->mu);
    call->immediate = true;
    call->result.emplace(std::move(*answer));
  }
  return call;
}

// Linux keeps one directory entry here for each thread of the process.
std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class CertManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Created before the manager, which receives a plain pointer to it. Both work on the same
    // directory, so what one stores the other can find.
    challenges_ = std::make_unique<ChallengeCerts>(CertCache(dir_.str()));
    manager_ = std::make_unique<CertManager>(CertManager::Settings{
        .cache = CertCache(dir_.str()),
        .hostPolicy =
            [this](const Deadline&, const std::string& host) {
              std::unique_lock lock(policyMu_);
              policyAsked_.push_back(host);
              // The question is recorded and announced before the wait that follows, so
              // WaitForPolicyAsked returns while the lookup is still hanging.
              policyCv_.notify_all();
              // A lookup that hangs, for as long as the test keeps the gate shut.
              if (host == kStuck) policyCv_.wait_for(lock, kWait, [this] { return policyOpen_; });
              // One name is admitted. The stuck name is refused as well, once its gate opens.
              return host == kAdmitted ? Error() : errInvalidHost_;
            },
        .issuer = &issuer_,
        .challengeCerts = challenges_.get(),
        .timers = &timers_,
    });
  }

  // An issuer or policy call still waiting at its gate would run on to its bound of 20 seconds, so
  // both gates open before the manager goes.
  void TearDown() override {
    issuer_.Open();
    OpenPolicyGate();
    manager_.reset();
  }

  void OpenPolicyGate() {
    std::lock_guard lock(policyMu_);
    policyOpen_ = true;
    policyCv_.notify_all();
  }
  // Waits (bounded) until the host policy has been asked about host.
  bool WaitForPolicyAsked(const std::string& host) {
    std::unique_lock lock(policyMu_);
    return policyCv_.wait_for(lock, kWait, [&] {
      return std::find(policyAsked_.begin(), policyAsked_.end(), host) != policyAsked_.end();
    });
  }

  std::vector<std::string> PolicyAsked() {
    std::lock_guard lock(policyMu_);
    return policyAsked_;
  }

  Result<ServedCertificatePtr> Get(const std::string& name) { return Hello(*manager_, name)->Wait(); }

  // How long until the renewal schedule renews name (or rechecks its window); -1 ns
  // when it holds no record of it.
  nanoseconds Due(const std::string& name = kAdmitted) {
    std::optional<WallClock::time_point> at = manager_->NextRenewal(name);
    return at ? *at - timers_.Now() : nanoseconds(-1);
  }

  // Stores an entry for name, as another process or an earlier run would have.
  void StoreEntry(const std::string& name, const PKey& key, const Der& leaf) {
    ASSERT_FALSE(CertCache(dir_.str()).Write(Deadline::In(kWait), name, *EncodeEntry(key, {leaf})));
  }

  std::vector<Der> CachedChain(const std::string& name) {
    Result<std::string> data = CertCache(dir_.str()).Read(Deadline::In(kWait), name);
    if (!data) return {};
    Result<ServedCertificatePtr> served = DecodeEntryAt(*data, name, timers_.Now());
    return served ? (*served)->chain() : std::vector<Der>{};
  }

  static constexpr char kAdmitted[] = "www.example.com";
  static constexpr char kStuck[] = "stuck.example.com";  // its host policy answer hangs
  TempDir dir_;
  FakeTimers timers_;
  // Declared after the clock it refers to, so it is also destroyed before it.
  FakeIssuer issuer_{timers_};
  Error errInvalidHost_{"Invalid host"};
  std::mutex policyMu_;
  std::condition_variable policyCv_;
  bool policyOpen_ = false;
  std::vector<std::string> policyAsked_;
  std::unique_ptr<ChallengeCerts> challenges_;
  std::unique_ptr<CertManager> manager_;
};

// Renewal delay bounds for a leaf whose end is `left` away: (left - window - [0, 1 h)),
// with one second of slack for the whole seconds of certificate times.
void ExpectRenewalDelay(nanoseconds delay, nanoseconds left, nanoseconds window) {
  EXPECT_LE(delay, left - window + seconds(1));
  EXPECT_GT(delay, left - window - hours(1) - seconds(1));
}

TEST_F(CertManagerTest, RefusedServerNamesAreAnsweredAtOnce) {
  // Empty names, names with no dot between two labels and names holding a slash or backslash. The
  // last one shows that a challenge suffix does not excuse a slash.
  for (const char* name : {"", "localhost", ".localhost", "localhost.", "..localhost..", "...",
                           "a/b.example.com", "a\\b.example.com", "x/y.acme.invalid"}) {
    auto call = Hello(*manager_, name);
    EXPECT_TRUE(call->immediate) << name;
    EXPECT_FALSE(call->Wait().ok()) << name;
  }
  // The refusal comes before the policy is asked or the cache directory is written to.
  EXPECT_TRUE(PolicyAsked().empty());
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(CertManagerTest, ManyHandshakesForANewNameShareOneIssuanceWithoutAThreadEach) {
  const std::size_t baseline = ThreadCount();
  issuer_.Close();
  std::vector<std::shared_ptr<Call>> calls(200);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = static_cast<std::size_t>(t); i < calls.size(); i += 8)
        calls[i] = Hello(*manager_, kAdmitted);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(issuer_.WaitForCalls(1));
  // Everyone waits for the one exchange, and waiting takes no thread.
  EXPECT_LT(ThreadCount(), baseline + 10);
  issuer_.Open();

  Result<ServedCertificatePtr> first = calls[0]->Wait();
  ASSERT_TRUE(first.ok()) << first.error().text();
  for (auto& call : calls) {
    Result<ServedCertificatePtr> r = call->Wait();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, *first);
    EXPECT_FALSE(call->immediate);
    EXPECT_EQ(call->callbacks, 1);
  }
  EXPECT_EQ(issuer_.Calls(), 1);
  EXPECT_EQ(PolicyAsked().size(), 1u);
  EXPECT_EQ(CachedChain(kAdmitted), (*first)->chain());

  // Held in memory now: answered at once without the directory.
  fs::remove_all(dir_.path());
  auto again = Hello(*manager_, kAdmitted);
  EXPECT_TRUE(again->immediate);
  EXPECT_EQ(*again->Wait(), *first);
}

TEST_F(CertManagerTest, HeldChallengeAndOtherColdNamesAreAnsweredWhileALookupHangs) {
  // Brings the admitted name into memory first, so that the handshake further down has something
  // held to present.
  ASSERT_TRUE(Get(kAdmitted).ok());
  const std::string challenge = "left-behind.acme.invalid";
  PKey key = NewEcKey();
  StoreEntry(challenge, key, MakeLeaf(key, challenge, kDay, timers_.Now()));
  const std::string cold = "cold.example.com";
  PKey coldKey = NewEcKey();
  StoreEntry(cold, coldKey, MakeLeaf(coldKey, cold, kDay, timers_.Now()));
  // A new name whose lookup hangs (here in the host policy; a slow disk does the same).
  auto blocked = Hello(*manager_, kStuck);
  // Without this wait the handshakes below might overtake the stuck lookup and prove nothing about
  // one that hangs.
  ASSERT_TRUE(WaitForPolicyAsked(kStuck));

  auto held = Hello(*manager_, kAdmitted);
  EXPECT_TRUE(held->immediate) << "a held name touches neither the cache nor the lookups";
  Result<ServedCertificatePtr> c = Hello(*manager_, challenge)->Wait();
  EXPECT_TRUE(c.ok()) << "challenge lookups do not queue behind other lookups";
  // Lookups of other names not in memory run beside the hanging one.
  Result<ServedCertificatePtr> other = Hello(*manager_, cold)->Wait();
  ASSERT_TRUE(other.ok()) << other.error().text();
  // The key is the one planted in the cache, so the name was answered from there and not by an
  // issuance.
  EXPECT_TRUE(testing::SameKey((*other)->privateKey, coldKey));
  Result<ServedCertificatePtr> refused = Get("refused.example.com");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), errInvalidHost_);
  EXPECT_FALSE(blocked->Done()) << "the hanging lookup was not held up on purpose";

  OpenPolicyGate();
  Result<ServedCertificatePtr> r = blocked->Wait();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), errInvalidHost_);
}

TEST_F(CertManagerTest, FailedIssuanceSetsAOneMinuteBarrierThenStartsAnewWithANewKey) {
  Error failure("authority unreachable");
  issuer_.Fail(failure);
  issuer_.Close();
  auto creator = Hello(*manager_, kAdmitted);
  ASSERT_TRUE(issuer_.WaitForCalls(1));
  // Started once the issuer has the request, so it joins the running issuance instead of starting
  // one.
  auto waiter = Hello(*manager_, kAdmitted);
  issuer_.Open();
  Result<ServedCertificatePtr> r = creator->Wait();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), failure);
  Result<ServedCertificatePtr> w = waiter->Wait();
  ASSERT_FALSE(w.ok());
  // The handshake that began the issuance gets the authority's own error; one that merely waited
  // gets a general one.
  EXPECT_NE(w.error().text().find("missing certificate"), std::string::npos);

  // The authority would succeed from here on, so the failures that follow can come only from the
  // barrier.
  issuer_.Succeed();
  auto during = Hello(*manager_, kAdmitted);
  EXPECT_TRUE(during->immediate);
  EXPECT_FALSE(during->Wait().ok());
  // The barrier ends at 60 seconds: at 59 a handshake is still refused at once, and the one second
  // added below lets the next one start an issuance.
  timers_.Advance(seconds(59));
  EXPECT_TRUE(Hello(*manager_, kAdmitted)->immediate);
  EXPECT_EQ(issuer_.Calls(), 1);

  timers_.Advance(seconds(1));
  Result<ServedCertificatePtr> after = Get(kAdmitted);
  ASSERT_TRUE(after.ok()) << after.error().text();
  ASSERT_EQ(issuer_.Calls(), 2);
  // A fresh attempt after a failure draws a new key, unlike a renewal, which keeps the key it has.
  EXPECT_FALSE(testing::SameKey(issuer_.Keys()[0], issuer_.Keys()[1]));
  EXPECT_TRUE(testing::SameKey((*after)->privateKey, issuer_.Keys()[1]));
}

TEST_F(CertManagerTest, TrailingDotIsRemovedOnceForTheLookupName) {
  Result<ServedCertificatePtr> r = Get(std::string(kAdmitted) + ".");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(PolicyAsked(), std::vector<std::string>{kAdmitted});
  EXPECT_EQ(issuer_.Names(), std::vector<std::string>{kAdmitted});
  EXPECT_TRUE(fs::exists(dir_.path() / kAdmitted));
  EXPECT_TRUE(Hello(*manager_, kAdmitted)->immediate);

  Result<ServedCertificatePtr> twoDots = Get(std::string(kAdmitted) + "..");
  ASSERT_FALSE(twoDots.ok());
  EXPECT_EQ(PolicyAsked().back(), std::string(kAdmitted) + ".");
}

TEST_F(CertManagerTest, HostPolicyRefusalIsItsOwnError) {
  Result<ServedCertificatePtr> r = Get("other.example.com");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), errInvalidHost_);
  EXPECT_EQ(issuer_.Calls(), 0);
  // Refusals are not remembered: the next handshake asks again.
  EXPECT_FALSE(Get("other.example.com").ok());
  EXPECT_EQ(PolicyAsked().size(), 2u);
}

TEST_F(CertManagerTest, OneLetterCaseForTheTableThePolicyAndTheCache) {
  // Not cached: issued for the lower-case name, which the policy admits and the cache keeps.
  Result<ServedCertificatePtr> issued = Get("WWW.Example.COM");
  ASSERT_TRUE(issued.ok()) << issued.error().text();
  EXPECT_EQ(PolicyAsked(), std::vector<std::string>{kAdmitted});
  EXPECT_EQ(CachedChain(kAdmitted), (*issued)->chain());
  EXPECT_FALSE(fs::exists(dir_.path() / "WWW.Example.COM"));
  auto again = Hello(*manager_, "www.EXAMPLE.com");
  EXPECT_TRUE(again->immediate);
  EXPECT_EQ(*again->Wait(), *issued);

  // Cached under the lower-case name: served to any letter case without the policy.
  const std::string name = "cached.example.com";
  PKey key = NewEcKey();
  Der leaf = MakeLeaf(key, name, 90 * kDay, timers_.Now());
  StoreEntry(name, key, leaf);
  Result<ServedCertificatePtr> cached = Get("Cached.Example.Com");
  ASSERT_TRUE(cached.ok()) << cached.error().text();
  EXPECT_EQ((*cached)->chain(), std::vector<Der>{leaf});
  EXPECT_EQ(PolicyAsked().size(), 1u);
  EXPECT_EQ(issuer_.Calls(), 1);
}

TEST_F(CertManagerTest, CachedEntryIsServedWithoutThePolicyAndRenewedAtOnceWhenDue) {
  const std::string name = "cached.example.com";  // not admitted by the policy
  PKey key = NewEcKey();
  Der leaf = MakeLeaf(key, name, 90 * kDay, timers_.Now() - 80 * kDay);
  StoreEntry(name, key, leaf);
  Result<ServedCertificatePtr> r = Get(name);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ((*r)->chain(), std::vector<Der>{leaf});
  EXPECT_TRUE(PolicyAsked().empty());
  EXPECT_EQ(Due(name), nanoseconds::zero()) << "less than 720 hours left";
  EXPECT_EQ(timers_.LastArmed(), nanoseconds::zero()) << "the schedule's timer armed for at once";
  fs::remove_all(dir_.path());
  auto again = Hello(*manager_, name);
  EXPECT_TRUE(again->immediate);
  EXPECT_EQ(*again->Wait(), *r);
}

TEST_F(CertManagerTest, CacheEntryWithABrokenKeyFailsWithoutAskingThePolicy) {
  std::string entry = EncodePemBlock("EC PRIVATE KEY", Der{0x30, 0x03, 0x02, 0x01, 0x01}) +
                      EncodePemBlock("CERTIFICATE", MakeLeaf(NewEcKey(), kAdmitted));
  testing::WriteFile(dir_.path() / kAdmitted, entry);
  // Asked twice, because the failure must not turn into a missing entry on the way; that would ask
  // the policy and replace the stored entry by a new issuance.
  for (int i = 0; i < 2; ++i) {
    Result<ServedCertificatePtr> r = Get(kAdmitted);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error(), errNoEntry());
  }
  EXPECT_TRUE(PolicyAsked().empty());
  EXPECT_EQ(issuer_.Calls(), 0);
}

TEST_F(CertManagerTest, ExpiredCacheEntryIsReplacedByANewIssuance) {
  PKey old = NewEcKey();
  StoreEntry(kAdmitted, old, MakeLeaf(old, kAdmitted, kDay, timers_.Now() - 2 * kDay));
  Result<ServedCertificatePtr> r = Get(kAdmitted);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(issuer_.Calls(), 1);
  EXPECT_EQ(CachedChain(kAdmitted), (*r)->chain());
}

TEST_F(CertManagerTest, HandshakesWaitingForOneNameAreBoundedWhileOthersGoOn) {
  manager_ = std::make_unique<CertManager>(CertManager::Settings{
      .cache = CertCache(dir_.str()),
      .hostPolicy = [](const Deadline&, const std::string& host) { return host == kAdmitted ? Error() : Error("no"); },
      .issuer = &issuer_,
      .challengeCerts = challenges_.get(),
      .timers = &timers_,
      .maxWaitingPerName = 3,
  });
  issuer_.Close();  // the issuance waits, and its handshakes with it
  std::vector<std::shared_ptr<Call>> calls;
  for (int i = 0; i < 5; ++i) calls.push_back(Hello(*manager_, kAdmitted));
  ASSERT_TRUE(issuer_.WaitForCalls(1));
  for (int i = 0; i < 5; ++i) calls.push_back(Hello(*manager_, kAdmitted));  // behind the issuance now
  int refusedAtOnce = 0;
  for (auto& call : calls) {
    if (!call->immediate) continue;
    ++refusedAtOnce;
    EXPECT_EQ(call->Wait().error().text(),
              "more than 3 handshakes waiting for the certificate of " + std::string(kAdmitted));
  }
  EXPECT_EQ(refusedAtOnce, 10 - 3) << "3 wait for the lookup, which then waits for the issuance";
  EXPECT_EQ(Hello(*manager_, "other.example.com")->Wait().error().text(), "no") << "another name goes its own way";
  issuer_.Open();
  int served = 0;
  for (auto& call : calls) served += call->Wait().ok() ? 1 : 0;
  EXPECT_EQ(served, 3);
}

TEST_F(CertManagerTest, ZeroByteInTheNameFailsWithoutThePolicy) {
  // 15 characters, the zero byte and 5 more make 21. Cut at the zero byte, the name would be the
  // admitted one.
  Result<ServedCertificatePtr> r = Get(std::string("www.example.com\0.evil", 21));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error(), errNoEntry());
  EXPECT_TRUE(PolicyAsked().empty());
}

TEST_F(CertManagerTest, RenewalOfANinetyDayCertificate) {
  Result<ServedCertificatePtr> first = Get(kAdmitted);
  ASSERT_TRUE(first.ok());
  nanoseconds delay = Due();
  ExpectRenewalDelay(delay, 90 * kDay, hours(720));
  EXPECT_LT(timers_.LastArmed(), minutes(62)) << "armed for the first window check, which comes first";

  timers_.Advance(delay - seconds(1));
  EXPECT_EQ(issuer_.Calls(), 1) << "not before its time";
  timers_.Advance(seconds(1));  // the run finds the same certificate in the cache, due
  ASSERT_EQ(issuer_.Calls(), 2);
  EXPECT_EQ(issuer_.Keys()[1], issuer_.Keys()[0]) << "renewals keep the key";
  auto renewed = Hello(*manager_, kAdmitted);
  ASSERT_TRUE(renewed->immediate);
  EXPECT_EQ((*renewed->Wait())->chain(), issuer_.LastChain());
  EXPECT_NE((*renewed->Wait())->chain(), (*first)->chain());
  EXPECT_EQ(CachedChain(kAdmitted), issuer_.LastChain());
  ExpectRenewalDelay(Due(), 90 * kDay, hours(720));
  EXPECT_EQ(timers_.Pending(), 1u) << "the schedule's one timer";
}

TEST_F(CertManagerTest, WindowIsAThirdForShortLivedCertificatesUpTo721Hours) {
  struct Case {
    const char* name;
    hours validFor;
    nanoseconds window;
  };
  const Case cases[] = {
      {"a.example.com", hours(24), hours(8)},
      {"b.example.com", hours(721), nanoseconds(hours(721)) / 3},
      {"c.example.com", hours(722), hours(720)},
      {"d.example.com", hours(2160), hours(720)},
  };
  for (const Case& c : cases) {
    PKey key = NewEcKey();
    StoreEntry(c.name, key, MakeLeaf(key, c.name, c.validFor, timers_.Now()));
    ASSERT_TRUE(Get(c.name).ok()) << c.name;
    SCOPED_TRACE(c.name);
    ExpectRenewalDelay(Due(c.name), c.validFor, c.window);
  }
}

TEST_F(CertManagerTest, CertificateEndingInTheYear9999GetsAFarTimer) {
  const std::string name = "forever.example.com";
  PKey key = NewEcKey();
  testing::CertSpec shape;
  shape.dnsNames = {name};
  shape.notAfterText = "99991231235959Z";
  StoreEntry(name, key, testing::MakeCert(key, shape));
  ASSERT_TRUE(Get(name).ok());
  EXPECT_GT(Due(name), 99 * 365 * kDay);
}

TEST_F(CertManagerTest, ShortLivedCertificatesDoNotRenewInALoop) {
  issuer_.Validity(kDay);
  ASSERT_TRUE(Get(kAdmitted).ok());
  nanoseconds delay = Due();
  ExpectRenewalDelay(delay, kDay, hours(8));

  timers_.Advance(delay);  // due: obtains a new one-day certificate
  ASSERT_EQ(issuer_.Calls(), 2);
  delay = Due();
  ExpectRenewalDelay(delay, kDay, hours(8));

  // The authority now hands out certificates that are due at once.
  issuer_.Validity(kDay, hours(23));
  timers_.Advance(delay);
  ASSERT_EQ(issuer_.Calls(), 3);
  EXPECT_GE(Due(), seconds(1800));
  EXPECT_LT(Due(), seconds(3600));
}

TEST_F(CertManagerTest, FailedRenewalRunsRepeatEvery30To60Minutes) {
  Result<ServedCertificatePtr> held = Get(kAdmitted);
  ASSERT_TRUE(held.ok());
  issuer_.Fail(Error("authority down"));
  nanoseconds delay = Due();
  for (int run = 0; run < 3; ++run) {
    timers_.Advance(delay);
    EXPECT_EQ(issuer_.Calls(), 2 + run);
    delay = Due();
    EXPECT_EQ(timers_.LastArmed(), delay) << "the retry is the schedule's earliest entry";
    EXPECT_GE(delay, seconds(1800));
    EXPECT_LT(delay, seconds(3600));
    auto call = Hello(*manager_, kAdmitted);
    ASSERT_TRUE(call->immediate);
    EXPECT_EQ(*call->Wait(), *held) << "the held certificate is still presented";
  }
}

TEST_F(CertManagerTest, RenewalTakesTheNewerCertificateAnotherProcessLeftInTheCache) {
  Result<ServedCertificatePtr> held = Get(kAdmitted);
  ASSERT_TRUE(held.ok());
  nanoseconds delay = Due();
  // Another process sharing the directory renews shortly before our timer fires.
  PKey other = NewEcKey();
  const auto fireAt = timers_.Now() + delay;
  StoreEntry(kAdmitted, other, MakeLeaf(other, kAdmitted, 90 * kDay, std::chrono::floor<seconds>(fireAt)));
  timers_.Advance(delay);
  EXPECT_EQ(issuer_.Calls(), 1) << "no request of our own";
  ExpectRenewalDelay(Due(), 90 * kDay, hours(720));
  auto call = Hello(*manager_, kAdmitted);
  ASSERT_TRUE(call->immediate);
  Result<ServedCertificatePtr> now = call->Wait();
  ASSERT_TRUE(now.ok());
  EXPECT_NE(*now, *held) << "the certificate being renewed is still presented";
  EXPECT_TRUE(testing::SameKey((*now)->privateKey, other));
}

// Polls cond until it holds, for at most kWait.
bool Eventually(const std::function<bool()>& cond) {
  // Timed by the steady clock, since the fake one stands still and the wall clock may be set while
  // the test runs.
  for (auto end = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  // One last look after the time is up, in case the condition became true during the final sleep.
  return cond();
}

// Standard error sent to a file while it lives: the diagnostic log's messages.
class CapturedLog {
 public:
  CapturedLog() : file_(std::tmpfile()) {
    // Text already buffered belongs to the old destination, so it is flushed before the descriptor
    // changes.
    std::fflush(stderr);
    // Keeps a second descriptor for the old standard error, from which the destructor restores it.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~CapturedLog() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  // A copy would restore and close the same descriptors a second time.
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // The messages so far that contain part, without their time prefix.
  std::vector<std::string> Matching(std::string_view part) {
    std::vector<std::string> out;
    // The temporary file has no name left, but Linux reaches it through the descriptor. This opens
    // it anew with a read position of its own, so the place where the log goes on writing does not
    // move.
    std::string all = testing::ReadFile("/proc/self/fd/" + std::to_string(::fileno(file_)));
    for (std::size_t at = 0; at < all.size();) {
      std::size_t end = all.find('\n', at);
      // A last line without its newline is still taken.
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(at, end - at);
      at = end + 1;
      // The date takes 10 characters, the time 8 and the two spaces 2, together 20. A line no
      // longer than that is kept whole.
      if (line.size() > kPrefix) line = line.substr(kPrefix);  // "YYYY/MM/DD HH:MM:SS "
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  static constexpr std::size_t kPrefix = 20;
  std::FILE* file_;
  int saved_ = -1;
};

class RenewalWindowTest : public CertManagerTest {
 protected:
  // The window [from, to) away from the fake clock's now when it is first asked for (or
  // each time, when `moving`), with a recheck time `recheck` after each answer.
  void WindowIn(nanoseconds from, nanoseconds to, nanoseconds recheck = hours(24), bool moving = false) {
    // Shared by the copies of the function, because the issuer copies it for each question. A
    // plain captured value would be computed anew in each copy, and the window would wander with
    // the clock.
    auto fixed = std::make_shared<std::optional<RenewalWindow>>();
    issuer_.Windows([=, this](const X509*) -> Result<std::optional<RenewalWindow>> {
      auto now = timers_.Now();
      if (!*fixed || moving) {
        *fixed = RenewalWindow{
            std::chrono::floor<seconds>(now + from), std::chrono::floor<seconds>(now + to), {}, ""};
      }
      RenewalWindow window = **fixed;
      // Counted from the moment of asking, even when the window itself stays fixed.
      window.recheckAt = now + recheck;
      return std::optional<RenewalWindow>(window);
    });
  }
  // A new manager over an empty directory, for the next case of a table (the fake clock
  // and issuer stay, and so do their counts).
  void Fresh() {
    // The manager is destroyed before its files are deleted, so it cannot write an entry into the
    // directory being emptied.
    TearDown();
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    SetUp();
    issuer_.Succeed();
  }
  // The first issuance of name, then the clock moved on to the first window check.
  ServedCertificatePtr IssueAndAskForTheWindow(const std::string& name = kAdmitted) {
    // Counts carry over from earlier cases, so the first check is recognised by an increase and
    // not by a total.
    const int windows = issuer_.WindowCalls();
    Result<ServedCertificatePtr> first = Get(name);
    EXPECT_TRUE(first.ok());
    // The earliest timers first (a former case's manager may have left some that do
    // nothing), up to the check, a minute to an hour after the issuance.
    const auto issued = timers_.Now();
    while (issuer_.WindowCalls() == windows && timers_.Now() - issued < minutes(61)) {
      // Steps from one due time to the next, which stops the clock right at the window check. One
      // long step could run on through the renewal that the caller wants to look at.
      timers_.Advance(timers_.UntilNext());
    }
    EXPECT_EQ(issuer_.WindowCalls(), windows + 1);
    EXPECT_GE(timers_.Now() - issued, minutes(1));
    // A failed issuance has been reported above; the null pointer only completes the return.
    return first.ok() ? *first : nullptr;
  }
};

TEST_F(RenewalWindowTest, WindowOrTodaysRuleDecidesTheFirstTimer) {
  struct Case {
    const char* what;
    FakeIssuer::WindowFn window;
    bool steered;
  };
  const Case cases[] = {
      {"no renewal information", nullptr, false},
      {"asking fails", [](const X509*) { return Result<std::optional<RenewalWindow>>(Error("404")); }, false},
      {"a window", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    if (c.steered) {
      WindowIn(hours(1), hours(3));
    } else {
      issuer_.Windows(c.window);
    }
    const auto issued = timers_.Now();
    IssueAndAskForTheWindow();
    // The window's renewal time, or today's (counted from the issuance); the schedule's
    // one timer armed for it.
    if (c.steered) {
      EXPECT_GE(Due(), hours(1) - seconds(1));
      EXPECT_LT(Due(), hours(3));
    } else {
      ExpectRenewalDelay(Due() + (timers_.Now() - issued), 90 * kDay, hours(720));
    }
    EXPECT_EQ(timers_.LastArmed(), Due());
  }
}

TEST_F(RenewalWindowTest, RenewsInsideTheWindowNamingTheCertificateItReplaces) {
  WindowIn(hours(1), hours(3));
  ServedCertificatePtr first = IssueAndAskForTheWindow();
  timers_.Advance(Due());
  // The cache holds the same certificate, far from its end: the window decides, not it.
  ASSERT_EQ(issuer_.Calls(), 2);
  std::vector<Der> replaces = issuer_.Replaces();
  EXPECT_TRUE(replaces[0].empty()) << "a first issuance replaces nothing";
  EXPECT_EQ(replaces[1], first->chain()[0]);
  EXPECT_EQ(CachedChain(kAdmitted), issuer_.LastChain());
  // The new certificate's window is asked for at once; the next renewal replaces it.
  EXPECT_EQ(issuer_.WindowCalls(), 2);
  const Der second = issuer_.LastChain()[0];
  timers_.Advance(Due());
  ASSERT_EQ(issuer_.Calls(), 3);
  EXPECT_EQ(issuer_.Replaces()[2], second);
}

TEST_F(RenewalWindowTest, RenewalTimesAreDrawnAcrossTheWindow) {
  WindowIn(hours(10), hours(20), hours(48), true);
  std::set<nanoseconds::rep> delays;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "n" + std::to_string(i) + ".example.com";
    PKey key = NewEcKey();
    StoreEntry(name, key, MakeLeaf(key, name, 90 * kDay, timers_.Now()));
    IssueAndAskForTheWindow(name);
    nanoseconds delay = Due(name);
    EXPECT_GE(delay, hours(10) - seconds(1));
    EXPECT_LT(delay, hours(20));
    delays.insert(delay.count());
  }
  EXPECT_GT(delays.size(), 1u) << "the time is drawn, not the window's start";
}

TEST_F(RenewalWindowTest, RecheckFollowsAMovedWindow) {
  WindowIn(kDay * 20, kDay * 21, hours(6));
  IssueAndAskForTheWindow();
  EXPECT_EQ(Due(), hours(6)) << "asked again when the recheck time has come";
  timers_.Advance(hours(6));
  EXPECT_EQ(issuer_.WindowCalls(), 2);
  EXPECT_EQ(issuer_.Calls(), 1);
  // At the next recheck the authority wants the certificate renewed soon (it will be
  // revoked, say).
  WindowIn(minutes(30), hours(1), hours(6));
  timers_.Advance(hours(6));
  EXPECT_EQ(issuer_.WindowCalls(), 3);
  EXPECT_GE(Due(), minutes(30) - seconds(1));
  EXPECT_LT(Due(), hours(1));
  timers_.Advance(Due());
  EXPECT_EQ(issuer_.Calls(), 2);
}

TEST_F(RenewalWindowTest, RecheckTimesOutsideReasonAreHeldToAMinuteAndADay) {
  struct Case {
    const char* what;
    nanoseconds recheck;
    nanoseconds armed;
  };
  const Case cases[] = {
      {"in the past", -hours(5), minutes(1)},
      {"a few seconds", seconds(3), minutes(1)},
      {"years ahead", kDay * 3650, hours(24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    WindowIn(kDay * 20, kDay * 21, c.recheck);
    IssueAndAskForTheWindow();
    EXPECT_EQ(Due(), c.armed);
  }
}

TEST_F(RenewalWindowTest, FailedRenewalAsksForTheWindowAgainAndHonoursRetryAfter) {
  struct Case {
    const char* what;
    std::optional<nanoseconds> retryAfter;
    nanoseconds least, most;
  };
  const Case cases[] = {
      {"no retry time", std::nullopt, seconds(1800), seconds(3600)},
      {"retry time sooner than our own", minutes(10), seconds(1800), seconds(3600)},
      {"retry time later", hours(5), hours(5), hours(5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    WindowIn(hours(1), hours(2));
    const int calls = issuer_.Calls();
    const int windows = issuer_.WindowCalls();
    IssueAndAskForTheWindow();
    const nanoseconds due = Due();
    if (c.retryAfter) {
      issuer_.Fail(Error::WithDetail("rate limited", IssueRetryAfter{timers_.Now() + due + *c.retryAfter}));
    } else {
      issuer_.Fail(Error("authority down"));
    }
    timers_.Advance(due);
    EXPECT_EQ(issuer_.Calls(), calls + 2);
    EXPECT_EQ(issuer_.WindowCalls(), windows + 2) << "asked again after the failed run";
    EXPECT_GE(Due(), c.least);
    EXPECT_LE(Due(), c.most);
  }
}

TEST_F(CertManagerTest, RetryAfterOfAFailedFirstIssuanceLengthensTheBarrier) {
  issuer_.Fail(Error::WithDetail("rate limited", IssueRetryAfter{timers_.Now() + minutes(10)}));
  EXPECT_FALSE(Get(kAdmitted).ok());
  // The barrier is itself a timer, here with the authority's ten minutes in place of the usual
  // one.
  EXPECT_EQ(timers_.LastArmed(), minutes(10));
  issuer_.Succeed();
  // Well past the ordinary minute and one minute short of the authority's, so only the longer
  // barrier can refuse the next handshake.
  timers_.Advance(minutes(9));
  EXPECT_FALSE(Get(kAdmitted).ok()) << "still inside the authority's wait";
  EXPECT_EQ(issuer_.Calls(), 1);
  timers_.Advance(minutes(1));
  EXPECT_TRUE(Get(kAdmitted).ok());
  EXPECT_EQ(issuer_.Calls(), 2);
}

class ChallengeTest : public CertManagerTest {
 protected:
  // A validation certificate (no parsed leaf) for these names, valid for a day.
  ServedCertificatePtr ValidationCert(std::vector<std::string> names) {
    PKey key = NewEcKey();
    testing::CertSpec shape;
    shape.dnsNames = std::move(names);
    shape.notBefore = timers_.Now();
    shape.notAfter = timers_.Now() + kDay;
    return *MakeServedCertificate({testing::MakeCert(key, shape)}, key, nullptr);
  }
  ServedCertificatePtr ChallengeCert(const std::string& name) {
    return ValidationCert({name, "second.ka.acme.invalid"});
  }
  ServedCertificatePtr AlpnCert(const std::string& name) { return ValidationCert({name}); }
  // Offers this protocol and nothing else, which is what marks a hello as a validation.
  std::shared_ptr<Call> AcmeTlsHello(const std::string& name) {
    return Hello(*manager_, name, {"acme-tls/1"});
  }
};

TEST_F(ChallengeTest, FiledCertificateIsAnsweredAtOnceAndItsCacheEntryFollowsIt) {
  const std::string name = "0123.token.acme.invalid";
  ServedCertificatePtr cert = ChallengeCert(name);
  challenges_->PutChallengeCert(Deadline::In(kWait), name, cert);
  EXPECT_FALSE(CachedChain(name).empty()) << "filed certificates are written to the cache";
  auto call = Hello(*manager_, name);
  EXPECT_TRUE(call->immediate);
  // The very object that was filed, so the answer came from memory and not from the entry decoded
  // again.
  EXPECT_EQ(*call->Wait(), cert);
  EXPECT_TRUE(PolicyAsked().empty());

  challenges_->RemoveChallengeCert(name);
  EXPECT_FALSE(fs::exists(dir_.path() / name));
  Result<ServedCertificatePtr> gone = Get(name);
  ASSERT_FALSE(gone.ok());
  // The error quotes the name asked for. The policy is still not asked: a challenge name without a
  // certificate does not fall back to the ordinary route.
  EXPECT_NE(gone.error().text().find("\"" + name + "\""), std::string::npos) << gone.error().text();
  EXPECT_TRUE(PolicyAsked().empty());
}

TEST_F(ChallengeTest, CacheEntryServesAChallengeNameThatIsNotFiled) {
  const std::string name = "left-behind.acme.invalid";
  ServedCertificatePtr cert = ChallengeCert(name);
  StoreEntry(name, cert->privateKey, cert->chain()[0]);
  Result<ServedCertificatePtr> r = Get(name);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ((*r)->chain(), cert->chain());
}

TEST_F(ChallengeTest, ChallengeNameWithATrailingDotIsAnOrdinaryName) {
  // With its last dot the name does not end in the challenge suffix, so it takes the ordinary
  // route. There the dot is removed and the policy sees, and refuses, the name without it.
  Result<ServedCertificatePtr> r = Get("x.acme.invalid.");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), errInvalidHost_);
  EXPECT_EQ(PolicyAsked(), std::vector<std::string>{"x.acme.invalid"});
}

TEST_F(ChallengeTest, AlpnCertificateAnswersOnlyAcmeTlsHellosWhileFiled) {
  ServedCertificatePtr cert = AlpnCert(kAdmitted);
  challenges_->PutAlpnCert(Deadline::In(kWait), kAdmitted, cert);
  EXPECT_TRUE(fs::exists(dir_.path() / AlpnEntryName(kAdmitted)));
  EXPECT_FALSE(fs::exists(dir_.path() / kAdmitted));
  for (const std::string& name : {std::string(kAdmitted), std::string(kAdmitted) + "."}) {
    auto call = AcmeTlsHello(name);
    EXPECT_TRUE(call->immediate) << name;
    EXPECT_EQ(*call->Wait(), cert) << name;
  }
  EXPECT_TRUE(PolicyAsked().empty());
  EXPECT_EQ(issuer_.Calls(), 0);

  // Ordinary hellos for the name, and hellos offering more than acme-tls/1, never see it.
  for (const auto& alpn : {std::vector<std::string>{}, {"h2", "acme-tls/1"}, {"acme-tls/2"}}) {
    Result<ServedCertificatePtr> r = Hello(*manager_, kAdmitted, alpn)->Wait();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ((*r)->chain(), issuer_.LastChain());
  }
  EXPECT_EQ(issuer_.Calls(), 1);

  challenges_->RemoveAlpnCert(kAdmitted);
  EXPECT_FALSE(fs::exists(dir_.path() / AlpnEntryName(kAdmitted)));
  Result<ServedCertificatePtr> gone = AcmeTlsHello(kAdmitted)->Wait();
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().text().find(std::string("\"") + kAdmitted + "\""), std::string::npos)
      << gone.error().text();
  EXPECT_EQ(issuer_.Calls(), 1) << "an acme-tls/1 hello never starts an issuance";
}

TEST_F(ChallengeTest, AlpnCertificateOfAnotherProcessIsAnsweredFromTheCache) {
  const std::string name = "shared.example.com";
  ServedCertificatePtr cert = AlpnCert(name);
  StoreEntry(AlpnEntryName(name), cert->privateKey, cert->chain()[0]);
  Result<ServedCertificatePtr> r = AcmeTlsHello(name)->Wait();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ((*r)->chain(), cert->chain());

  // The entry's name is no host name: asked for as one, it finds nothing to present.
  Result<ServedCertificatePtr> asHost = Get(AlpnEntryName(name));
  ASSERT_FALSE(asHost.ok());
  EXPECT_EQ(asHost.error(), errInvalidHost_);
  // Each kind of validation is answered from its own table only.
  const std::string sni = "0123.token.acme.invalid";
  challenges_->PutChallengeCert(Deadline::In(kWait), sni, ChallengeCert(sni));
  EXPECT_FALSE(AcmeTlsHello(sni)->Wait().ok());
  EXPECT_EQ(issuer_.Calls(), 0);
}

TEST_F(ChallengeTest, ValidationHandshakeIsAnsweredWhileTheIssuanceWaitsForIt) {
  const std::string validation = "abcd.token.acme.invalid";
  // Like the authority client: file the certificate, then wait for the validation.
  std::shared_ptr<Call> validationCall;
  issuer_.OnCall([&](const std::string&) {
    challenges_->PutChallengeCert(Deadline::In(kWait), validation, ChallengeCert(validation));
  });
  issuer_.Close();
  std::vector<std::shared_ptr<Call>> burst;
  for (int i = 0; i < 100; ++i) burst.push_back(Hello(*manager_, kAdmitted));
  ASSERT_TRUE(issuer_.WaitForCalls(1));
  for (int i = 0; i < 100; ++i) burst.push_back(Hello(*manager_, kAdmitted));

  Result<ServedCertificatePtr> answered = Hello(*manager_, validation)->Wait();
  ASSERT_TRUE(answered.ok()) << answered.error().text();
  EXPECT_EQ((*answered)->chain().size(), 1u);
  EXPECT_EQ(issuer_.Calls(), 1);

  issuer_.Open();
  for (auto& call : burst) EXPECT_TRUE(call->Wait().ok());
  EXPECT_EQ(issuer_.Calls(), 1);
}

TEST_F(ChallengeTest, FiledCertificateIsAlwaysAnsweredWhileOthersAreFiledAndRemoved) {
  const std::string name = "steady.acme.invalid";
  ServedCertificatePtr cert = ChallengeCert(name);
  challenges_->PutChallengeCert(Deadline::In(kWait), name, cert);
  ServedCertificatePtr other = ChallengeCert("other.acme.invalid");
  std::atomic<int> cycles{0};
  std::thread writer([&] {
    for (int i = 0; i < 30; ++i) {
      challenges_->PutChallengeCert(Deadline::In(kWait), "other.acme.invalid", other);
      challenges_->RemoveChallengeCert("other.acme.invalid");
      ++cycles;
    }
  });
  int late = 0;
  int calls = 0;
  while (cycles < 30) {
    auto call = Hello(*manager_, name);
    Result<ServedCertificatePtr> r = call->Wait();
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Late or immediate, the answer must be the filed object itself.
    EXPECT_EQ(*r, cert);
    ++calls;
    if (!call->immediate) ++late;  // the writer held the lock: answered by a manager thread
  }
  writer.join();
  // How many answers come late depends on thread timing, so the numbers go into the test report
  // and are not checked.
  RecordProperty("calls", calls);
  RecordProperty("answered_late", late);
}

// The certificate events of the log: the exact lines, one per event.
class CertificateEventsTest : public ChallengeTest {
 protected:
  std::string Expiry(const Der& leaf) { return UtcText(ValidityOf(ParseCertificate(leaf)->get())->notAfter); }
  // Built with the fixture, before SetUp makes the manager, so the log is captured from the
  // manager's first message on.
  CapturedLog log_;
};

TEST_F(CertificateEventsTest, AThousandHandshakesOnOneFailedIssuanceGiveOneLine) {
  issuer_.Close();
  std::vector<std::shared_ptr<Call>> calls;
  for (int i = 0; i < 1000; ++i) calls.push_back(Hello(*manager_, kAdmitted));
  ASSERT_TRUE(issuer_.WaitForCalls(1));
  // The text has a line break followed by something that looks like a time stamp. The log must
  // write the break as \x0a, or the rest would pass for an entry of its own.
  issuer_.Fail(Error("urn:ietf:params:acme:error:rejectedIdentifier: no\n2026/12/21 00:00:00 forged"));
  // The fake clock does not move in this test, so the end of the barrier can be computed in
  // advance to the second.
  const auto barrierEnd = timers_.Now() + minutes(1);
  issuer_.Open();
  for (auto& call : calls) EXPECT_FALSE(call->Wait().ok());
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(Get(kAdmitted).ok());  // inside the barrier
  EXPECT_EQ(
      log_.Matching(kAdmitted),
      std::vector<std::string>{"certificate for www.example.com not obtained: "
                               "urn:ietf:params:acme:error:rejectedIdentifier: no\\x0a2026/12/21 00:00:00 "
                               "forged; next attempt with the first handshake after " +
                               UtcText(barrierEnd)});
}

TEST_F(CertificateEventsTest, ObtainedLoadedRenewedAndFailedRenewal) {
  ASSERT_TRUE(Get(kAdmitted).ok());
  ASSERT_TRUE(Get(kAdmitted).ok());
  const std::string issued = "certificate for www.example.com obtained from the authority: expires " +
                             Expiry(issuer_.LastChain()[0]) + ", issuer \"unknown\"";
  EXPECT_EQ(log_.Matching("certificate for"), std::vector<std::string>{issued});

  timers_.Advance(Due());
  ASSERT_EQ(issuer_.Calls(), 2);
  const std::string renewed = "certificate for www.example.com renewed: expires " +
                              Expiry(issuer_.LastChain()[0]) + ", issuer \"unknown\"";
  EXPECT_EQ(log_.Matching("renewed"), std::vector<std::string>{renewed});

  issuer_.Fail(Error("urn:ietf:params:acme:error:serverInternal: try later"));
  timers_.Advance(Due());
  ASSERT_EQ(issuer_.Calls(), 3);
  EXPECT_EQ(
      log_.Matching("failed"),
      std::vector<std::string>{"renewal of the certificate for www.example.com failed: "
                               "urn:ietf:params:acme:error:serverInternal: try later; next attempt at " +
                               UtcText(timers_.Now() + Due())});

  // A certificate from the cache, issued by a named authority.
  const std::string name = "cached.example.com";
  PKey root = NewEcKey();
  PKey key = NewEcKey();
  testing::CertSpec shape;
  shape.dnsNames = {name};
  shape.signer = root;
  shape.issuerName = "Test Issuing CA";
  shape.notBefore = timers_.Now() - hours(1);
  shape.notAfter = timers_.Now() + 90 * kDay;
  const Der leaf = testing::MakeCert(key, shape);
  StoreEntry(name, key, leaf);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Get(name).ok());
  EXPECT_EQ(log_.Matching(name),
            std::vector<std::string>{"certificate for cached.example.com loaded from the "
                                     "cache: expires " +
                                     Expiry(leaf) + ", issuer \"CN=Test Issuing CA\""});
}

TEST_F(CertificateEventsTest, EachValidationCertificateIsLoggedOnceWhenFirstAnswered) {
  challenges_->PutAlpnCert(Deadline::In(kWait), kAdmitted, AlpnCert(kAdmitted));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(AcmeTlsHello(kAdmitted)->Wait().ok());
  // The next validation of the name has a certificate of its own.
  challenges_->RemoveAlpnCert(kAdmitted);
  challenges_->PutAlpnCert(Deadline::In(kWait), kAdmitted, AlpnCert(kAdmitted));
  ASSERT_TRUE(AcmeTlsHello(kAdmitted)->Wait().ok());
  EXPECT_EQ(log_.Matching("validation"),
            std::vector<std::string>(2, "tls-alpn-01 validation for www.example.com answered"));

  // Filed by another process: answered from the cache, logged once too.
  ServedCertificatePtr shared = AlpnCert("shared.example.com");
  StoreEntry(AlpnEntryName("shared.example.com"), shared->privateKey, shared->chain()[0]);
  const std::string sni = "0123.token.acme.invalid";
  challenges_->PutChallengeCert(Deadline::In(kWait), sni, ChallengeCert(sni));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(AcmeTlsHello("shared.example.com")->Wait().ok());
    ASSERT_TRUE(Hello(*manager_, sni)->Wait().ok());
  }
  EXPECT_EQ(log_.Matching("shared"),
            std::vector<std::string>{"tls-alpn-01 validation for shared.example.com answered"});
  EXPECT_EQ(log_.Matching("tls-sni"),
            std::vector<std::string>{"tls-sni validation 0123.token.acme.invalid answered"});
  EXPECT_TRUE(log_.Matching("AcmeTls").empty());
}

TEST_F(RenewalWindowTest, DrawnRenewalTimeIsLoggedWithTheAuthoritysExplanation) {
  CapturedLog log;
  const auto now = timers_.Now();
  const auto start = std::chrono::floor<seconds>(now + hours(1));
  const auto end = std::chrono::floor<seconds>(now + hours(3));
  issuer_.Windows([&](const X509*) -> Result<std::optional<RenewalWindow>> {
    return std::optional<RenewalWindow>(
        RenewalWindow{start, end, timers_.Now() + hours(6), "https://ca.test/why"});
  });
  IssueAndAskForTheWindow();
  EXPECT_EQ(log.Matching("renewal of"),
            std::vector<std::string>{"renewal of the certificate for www.example.com set for " +
                                     UtcText(timers_.Now() + Due()) + ", inside the window " +
                                     UtcText(start) + " to " + UtcText(end) +
                                     " suggested by the authority; explanation: https://ca.test/why"});
}

// A bound on the certificates held: beyond it some are dropped from memory (never
// below the bound), and read from the cache again by their next handshake without a
// second "loaded from the cache" line.
TEST_F(CertificateEventsTest, HeldCertificatesBeyondTheBoundAreReadAgainFromTheCache) {
  constexpr std::size_t kBound = 4;
  CertManager bounded(CertManager::Settings{
      .cache = CertCache(dir_.str()),
      .hostPolicy = [](const Deadline&, const std::string&) { return Error("no issuance here"); },
      .issuer = &issuer_,
      .timers = &timers_,
      .maxHeldCertificates = kBound,
  });
  std::vector<std::string> names;
  std::map<std::string, Der> leaves;
  for (int i = 0; i < 6; ++i) {
    names.push_back("held" + std::to_string(i) + ".example.com");
    PKey key = NewEcKey();
    leaves[names.back()] = MakeLeaf(key, names.back());
    StoreEntry(names.back(), key, leaves[names.back()]);
  }
  for (const std::string& name : names) ASSERT_TRUE(Hello(bounded, name)->Wait().ok()) << name;
  std::size_t immediate = 0;
  for (const std::string& name : names) {
    auto again = Hello(bounded, name);
    Result<ServedCertificatePtr> r = again->Wait();
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().text();
    EXPECT_EQ((*r)->chain().at(0), leaves[name]);
    if (again->immediate) ++immediate;
  }
  EXPECT_LT(immediate, names.size());  // some were read again
  EXPECT_EQ(log_.Matching("loaded from the cache").size(), names.size());
  // Exactly the bound is held: with the cache gone, that many names are still answered.
  fs::remove_all(dir_.path());
  std::size_t answered = 0;
  for (const std::string& name : names) answered += Hello(bounded, name)->Wait().ok() ? 1 : 0;
  EXPECT_EQ(answered, kBound);
}

// A name dropped by the bound keeps nothing of its certificate in memory (its leaf
// and key are freed, only its renewal record stays), and it is still renewed on time:
// from its cache entry, for the entry's key, naming the cached leaf as replaced.
TEST_F(CertificateEventsTest, DroppedCertificateIsFreedAndStillRenewedFromTheCache) {
  constexpr std::size_t kBound = 4;
  CertManager bounded(CertManager::Settings{
      .cache = CertCache(dir_.str()),
      .hostPolicy = [](const Deadline&, const std::string&) { return Error("no issuance here"); },
      .issuer = &issuer_,
      .timers = &timers_,
      .maxHeldCertificates = kBound,
  });
  std::vector<std::string> names;
  std::map<std::string, PKey> keys;
  std::map<std::string, Der> leaves;
  for (int i = 0; i < 8; ++i) {
    names.push_back("drop" + std::to_string(i) + ".example.com");
    keys[names.back()] = NewEcKey();
    leaves[names.back()] = MakeLeaf(keys[names.back()], names.back(), 90 * kDay, timers_.Now());
    StoreEntry(names.back(), keys[names.back()], leaves[names.back()]);
  }
  // What each name's first and last answers were made of (the first one is what its
  // renewal was scheduled with), seen without keeping them alive.
  struct Seen {
    std::weak_ptr<X509> leaf;
    std::weak_ptr<EVP_PKEY> key;
    bool Freed() const { return leaf.expired() && key.expired(); }
  };
  std::map<std::string, Seen> first, last;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& name : names) {
      Result<ServedCertificatePtr> r = Hello(bounded, name)->Wait();
      ASSERT_TRUE(r.ok()) << name << ": " << r.error().text();
      last[name] = Seen{(*r)->leaf, (*r)->privateKey};
      if (round == 0) first[name] = last[name];
    }
  }
  // A lookup's worker lets go of the answer it handed over only when its task ends,
  // which on a busy machine can be after later lookups: the frees are waited for
  // (bounded), so that only a reference kept for good fails the test.
  auto droppedCount = [&] {
    return static_cast<std::size_t>(std::count_if(names.begin(), names.end(), [&](const std::string& name) {
      return last[name].leaf.expired();
    }));
  };
  for (auto end = std::chrono::steady_clock::now() + kWait;
       droppedCount() < names.size() - kBound && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<std::string> dropped;  // not held now
  for (const std::string& name : names) {
    if (!last[name].leaf.expired()) continue;
    dropped.push_back(name);
    EXPECT_TRUE(last[name].Freed() && first[name].Freed()) << name << ": a dropped name frees its leaf and key";
  }
  EXPECT_EQ(dropped.size(), names.size() - kBound);

  // Every name is renewed within 60 days of its 90, the dropped ones from the cache.
  timers_.Advance(61 * kDay);
  ASSERT_EQ(issuer_.Calls(), static_cast<int>(names.size()));
  const std::vector<std::string> renewed = issuer_.Names();
  for (const std::string& name : dropped) {
    auto at = std::find(renewed.begin(), renewed.end(), name);
    ASSERT_NE(at, renewed.end()) << name;
    const std::size_t call = static_cast<std::size_t>(at - renewed.begin());
    EXPECT_EQ(issuer_.Replaces().at(call), leaves[name]) << name;
    Result<std::string> entry = CertCache(dir_.str()).Read(Deadline::In(kWait), name);
    ASSERT_TRUE(entry.ok()) << name;
    Result<ServedCertificatePtr> now = DecodeEntryAt(*entry, name, timers_.Now());
    ASSERT_TRUE(now.ok()) << name;
    EXPECT_NE((*now)->chain().at(0), leaves[name]) << name << ": the renewal is in the cache";
    EXPECT_TRUE(testing::SameKey(issuer_.Keys().at(call), keys[name])) << name << ": the cached entry's key";
  }
  EXPECT_EQ(log_.Matching("renewed").size(), names.size());
}

// Polls ready (bounded by kWait).
bool WaitUntil(const std::function<bool()>& ready) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Orders with the authority take turns: beyond the limit they wait, in order, and the
// queue says how many wait and since when.
TEST_F(CertManagerTest, OrdersBeyondTheLimitWaitTheirTurn) {
  TearDown();  // a manager of its own, with one order at a time
  manager_ = std::make_unique<CertManager>(CertManager::Settings{
      .cache = CertCache(dir_.str()),
      .hostPolicy = [](const Deadline&, const std::string&) { return Error(); },
      .issuer = &issuer_,
      .timers = &timers_,
      .maxOrders = 1,
  });
  issuer_.Close();
  auto first = Hello(*manager_, "one.example.com");
  ASSERT_TRUE(issuer_.WaitForCalls(1));
  auto second = Hello(*manager_, "two.example.com");
  auto third = Hello(*manager_, "three.example.com");
  ASSERT_TRUE(WaitUntil([] { return OrderQueue().waiting == 2; }));
  EXPECT_EQ(OrderQueue().inFlight, 1u);
  EXPECT_EQ(issuer_.Calls(), 1);  // the others have not reached the authority
  issuer_.Open();
  EXPECT_TRUE(first->Wait().ok());
  EXPECT_TRUE(second->Wait().ok());
  EXPECT_TRUE(third->Wait().ok());
  EXPECT_EQ(issuer_.Calls(), 3);
  EXPECT_TRUE(WaitUntil([] { return OrderQueue().inFlight == 0 && OrderQueue().waiting == 0; }));
}

// The renewal schedule: each name renewed at its own time, one timer armed for the
// earliest of them all, and no thread per name.
TEST_F(CertManagerTest, ManyNamesRenewEachAtItsTimeOnOneArmedTimer) {
  const std::size_t baseline = ThreadCount();
  constexpr int kNames = 200;
  PKey key = NewEcKey();
  std::map<std::string, WallClock::time_point> due;
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "r" + std::to_string(i) + ".example.com";
    // Issued an hour apart, so that their renewals fall apart too.
    StoreEntry(name, key, MakeLeaf(key, name, 90 * kDay, timers_.Now() - hours(i)));
    ASSERT_TRUE(Get(name).ok()) << name;
    due[name] = timers_.Now() + Due(name);
  }
  EXPECT_EQ(timers_.Pending(), 1u) << "one timer for the whole schedule";
  EXPECT_LT(ThreadCount(), baseline + 10);
  std::mutex mu;
  std::map<std::string, std::vector<WallClock::time_point>> renewedAt;
  issuer_.OnCall([&](const std::string& name) {
    std::lock_guard lock(mu);
    renewedAt[name].push_back(timers_.Now());
  });
  timers_.Advance(61 * kDay);
  ASSERT_EQ(issuer_.Calls(), kNames);
  std::lock_guard lock(mu);
  for (const auto& [name, at] : due) EXPECT_EQ(renewedAt[name], std::vector<WallClock::time_point>{at}) << name;
  EXPECT_EQ(timers_.Pending(), 1u);
  EXPECT_LT(ThreadCount(), baseline + 10);
}

// A name no longer served is looked at when due but not renewed, and is renewed once it
// is served again, at the next look (30 to 60 minutes later).
TEST_F(CertManagerTest, WithdrawnNameIsNotRenewedUntilItIsServedAgain) {
  struct Withdrawn {
    std::mutex mu;
    std::set<std::string> names;
    bool Has(const std::string& name) {
      std::lock_guard lock(mu);
      return names.contains(name);
    }
    void Set(const std::string& name, bool on) {
      std::lock_guard lock(mu);
      if (on) {
        names.insert(name);
      } else {
        names.erase(name);
      }
    }
  };
  auto withdrawn = std::make_shared<Withdrawn>();
  TearDown();
  manager_ = std::make_unique<CertManager>(CertManager::Settings{
      .cache = CertCache(dir_.str()),
      .hostPolicy = [](const Deadline&, const std::string&) { return Error(); },
      .issuer = &issuer_,
      .timers = &timers_,
      .renewalWithdrawn = [withdrawn](const std::string& name) { return withdrawn->Has(name); },
  });
  const std::string kept = "kept.example.com", gone = "gone.example.com";
  ASSERT_TRUE(Get(kept).ok());
  ASSERT_TRUE(Get(gone).ok());
  withdrawn->Set(gone, true);
  timers_.Advance(61 * kDay);
  EXPECT_EQ(issuer_.Names(), (std::vector<std::string>{kept, gone, kept})) << "only the name still served";
  // Looked at again every 30 to 60 minutes since it came due.
  EXPECT_GT(Due(gone), nanoseconds::zero());
  EXPECT_LT(Due(gone), seconds(3600));
  withdrawn->Set(gone, false);
  timers_.Advance(Due(gone));
  EXPECT_EQ(issuer_.Names(), (std::vector<std::string>{kept, gone, kept, gone}));
}

// A look at a renewal that throws (here the question whether the name is still served)
// keeps the name in the schedule: logged as a failed renewal and looked at again later.
TEST_F(CertManagerTest, RenewalLookThatThrowsStaysInTheSchedule) {
  CapturedLog log;
  auto throws = std::make_shared<std::atomic<bool>>(true);
  TearDown();
  manager_ = std::make_unique<CertManager>(CertManager::Settings{
      .cache = CertCache(dir_.str()),
      .hostPolicy = [](const Deadline&, const std::string&) { return Error(); },
      .issuer = &issuer_,
      .timers = &timers_,
      .renewalWithdrawn =
          [throws](const std::string&) {
            if (throws->exchange(false)) throw std::runtime_error("host table unreadable");
            return false;
          },
  });
  ASSERT_TRUE(Get(kAdmitted).ok());
  timers_.Advance(Due());
  EXPECT_EQ(issuer_.Calls(), 1);
  ASSERT_EQ(log.Matching("renewal of").size(), 1u);
  EXPECT_NE(log.Matching("renewal of")[0].find("failed: host table unreadable; next attempt at"), std::string::npos);
  EXPECT_GE(Due(), seconds(1800));
  EXPECT_LT(Due(), seconds(3600));
  timers_.Advance(Due());
  EXPECT_EQ(issuer_.Calls(), 2) << "renewed at the next look";
}

// A thousand renewals due at once: at most --max-orders of them with the authority at a
// time, and every other one counted as waiting (in the schedule, then in the order
// queue) until its turn.
TEST_F(CertManagerTest, AThousandRenewalsDueAtOnceKeepTheOrderBoundAndAreCountedAsWaiting) {
  constexpr int kNames = 1000;
  constexpr std::size_t kOrders = 8;
  TearDown();
  manager_ = std::make_unique<CertManager>(CertManager::Settings{
      .cache = CertCache(dir_.str()),
      .hostPolicy = [](const Deadline&, const std::string&) { return Error("no issuance here"); },
      .issuer = &issuer_,
      .timers = &timers_,
      .maxOrders = kOrders,
  });
  PKey key = NewEcKey();
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "due" + std::to_string(i) + ".example.com";
    StoreEntry(name, key, MakeLeaf(key, name, 90 * kDay, timers_.Now() - 80 * kDay));
    ASSERT_TRUE(Get(name).ok()) << name;
    ASSERT_EQ(Due(name), nanoseconds::zero()) << name;
  }
  EXPECT_EQ(timers_.Pending(), 1u);
  issuer_.Close();
  std::thread clock([&] { timers_.Advance(seconds(1)); });  // its timer task is one of the runs
  EXPECT_TRUE(WaitUntil([&] {
    OrderQueueStatus q = OrderQueue();
    return issuer_.Calls() == static_cast<int>(kOrders) && q.inFlight == kOrders && q.waiting == kNames - kOrders;
  })) << issuer_.Calls() << " calls, " << OrderQueue().inFlight << " in flight, " << OrderQueue().waiting
      << " waiting";
  EXPECT_GT(OrderQueue().oldestWait, std::chrono::steady_clock::duration::zero());
  issuer_.Open();
  clock.join();
  EXPECT_TRUE(WaitUntil([&] {
    OrderQueueStatus q = OrderQueue();
    return issuer_.Calls() == kNames && q.inFlight == 0 && q.waiting == 0;
  })) << issuer_.Calls() << " calls";
  EXPECT_EQ(issuer_.MostAtOnce(), static_cast<int>(kOrders));
  for (int i = 0; i < kNames; i += 111) {
    const std::string name = "due" + std::to_string(i) + ".example.com";
    EXPECT_GT(Due(name), 59 * kDay) << name << ": renewed";
  }
}

// ---- a cache shared by several processes ----

namespace shared {

// Entries in memory that tell every subscriber of each write, as a shared store's watch
// does; telling can be held back (a watch that lags).
class Backend final : public CacheBackend {
 public:
  Result<std::string> Read(const Deadline&, const std::string& name) override {
    std::lock_guard lock(mu_);
    if (down_) return down_;
    auto it = entries_.find(name);
    if (it == entries_.end()) return errNoEntry();
    return it->second;
  }
  Error Write(const Deadline&, const std::string& name, std::string_view content) override {
    std::vector<ChangeFn> subs;
    {
      std::lock_guard lock(mu_);
      entries_[name] = std::string(content);
      if (tell_) subs = subs_;
    }
    for (const ChangeFn& fn : subs) fn(name, std::string(content));
    return {};
  }
  Error Remove(const Deadline&, const std::string& name) override {
    std::lock_guard lock(mu_);
    entries_.erase(name);
    return {};
  }
  void Subscribe(ChangeFn fn) override {
    std::lock_guard lock(mu_);
    subs_.push_back(std::move(fn));
  }
  void Tell(bool on) {
    std::lock_guard lock(mu_);
    tell_ = on;
  }
  // Reads fail with why until Down({}) (a store that went away).
  void Down(Error why) {
    std::lock_guard lock(mu_);
    down_ = std::move(why);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> entries_;
  std::vector<ChangeFn> subs_;
  bool tell_ = true;
  Error down_;
};

// One lock per name across the managers that share it; Hold waits for it until the deadline.
class Lock final : public IssuanceLock {
 public:
  // Gives a handle whose destruction releases the name. A failure set by the test is returned
  // before any waiting.
  Result<std::unique_ptr<Held>> Hold(const Deadline& deadline, const std::string& name) override {
    std::unique_lock lock(mu_);
    if (failure_) return failure_;
    // The mutex is given up only while the caller is blocked, so Waiting counts real waiters and
    // not a caller that finds the name free.
    ++waiting_;
    // Whichever comes first, the caller's deadline or the tests' own bound, ends the wait.
    bool free = cv_.wait_until(lock, std::min(deadline.when(), Deadline::Clock::now() + kWait),
                               [&] { return held_.count(name) == 0; });
    --waiting_;
    if (!free) return Deadline::errDeadlineExceeded();
    held_.insert(name);
    // Counts the times the lock was granted and does not go down on release.
    ++holds_;
    cv_.notify_all();
    return std::unique_ptr<Held>(new Holder(*this, name));
  }
  void Fail(Error e) {
    std::lock_guard lock(mu_);
    failure_ = std::move(e);
  }
  bool IsHeld(const std::string& name) {
    std::lock_guard lock(mu_);
    return held_.count(name) > 0;
  }
  int Holds() {
    std::lock_guard lock(mu_);
    return holds_;
  }
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  struct Holder final : Held {
    Holder(Lock& l, std::string n) : lock(l), name(std::move(n)) {}
    // Releases the name and wakes the waiters, each of which then checks whether its own name is
    // free.
    ~Holder() override {
      std::lock_guard g(lock.mu_);
      lock.held_.erase(name);
      lock.cv_.notify_all();
    }
    // A reference, so the lock must outlive the handles it has given out.
    Lock& lock;
    std::string name;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  int holds_ = 0;
  int waiting_ = 0;
  Error failure_;
};

}  // namespace shared

// Two managers (two processes) on one shared cache and lock, each with its clock and issuer.
class SharedCacheTest : public ::testing::Test {
 protected:
  // The issuer refers to the clock and the manager to both, so this order of members destroys them
  // from the manager backwards.
  struct Process {
    FakeTimers timers;
    FakeIssuer issuer{timers};
    std::unique_ptr<CertManager> manager;
  };

  void SetUp() override {
    for (Process& p : procs_) {
      p.manager = std::make_unique<CertManager>(CertManager::Settings{
          .cache = CertCache(backend_),
          .hostPolicy = [](const Deadline&, const std::string&) { return Error(); },
          .issuer = &p.issuer,
          .timers = &p.timers,
          .issuanceLock = &lock_,
      });
    }
  }
  void TearDown() override {
    for (Process& p : procs_) {
      p.issuer.Open();
      p.manager.reset();
    }
  }
  void Store(const std::string& name, const PKey& key, const Der& leaf) {
    ASSERT_FALSE(CertCache(backend_).Write(Deadline::In(kWait), name, *EncodeEntry(key, {leaf})));
  }
  static Der LeafOf(const Result<ServedCertificatePtr>& r) { return r ? (*r)->chain().at(0) : Der{}; }

  static constexpr char kName[] = "www.example.com";
  std::shared_ptr<shared::Backend> backend_ = std::make_shared<shared::Backend>();
  shared::Lock lock_;
  Process procs_[2];
};

TEST_F(SharedCacheTest, FirstHandshakesOnTwoProcessesGiveOneIssuance) {
  Process& a = procs_[0];
  Process& b = procs_[1];
  a.issuer.Close();
  auto first = Hello(*a.manager, kName);
  ASSERT_TRUE(a.issuer.WaitForCalls(1));
  EXPECT_TRUE(lock_.IsHeld(kName)) << "the exchange runs under the lock";
  auto second = Hello(*b.manager, kName);
  // Waits until the second manager is really blocked; opened earlier, the first might finish
  // before the second asks for the lock.
  ASSERT_TRUE(Eventually([&] { return lock_.Waiting() == 1; })) << "the other process waits for the lock";
  a.issuer.Open();
  Result<ServedCertificatePtr> got = first->Wait();
  ASSERT_TRUE(got.ok()) << got.error().text();
  Result<ServedCertificatePtr> other = second->Wait();
  ASSERT_TRUE(other.ok()) << other.error().text();
  EXPECT_EQ(LeafOf(other), LeafOf(got));
  EXPECT_EQ(a.issuer.Calls() + b.issuer.Calls(), 1);
  // Both took the lock, but the second found the finished certificate once it had it, so no second
  // exchange followed.
  EXPECT_EQ(lock_.Holds(), 2);
  EXPECT_TRUE(Hello(*b.manager, kName)->immediate) << "and it is held in memory now";
}

TEST_F(SharedCacheTest, LockThatCannotBeHadFailsTheIssuanceWithoutAnExchange) {
  lock_.Fail(Error("etcd: no member answers"));
  Result<ServedCertificatePtr> got = Hello(*procs_[0].manager, kName)->Wait();
  ASSERT_FALSE(got.ok());
  // The lock's own error reaches the handshake unchanged, and the issuer is not asked without the
  // lock.
  EXPECT_EQ(got.error().text(), "etcd: no member answers");
  EXPECT_EQ(procs_[0].issuer.Calls(), 0);
}

TEST_F(SharedCacheTest, StoreAwayLogsEachAdmittedNameOncePerOutage) {
  CapturedLog log;
  Process& p = procs_[0];
  p.manager = std::make_unique<CertManager>(CertManager::Settings{
      .cache = CertCache(backend_),
      .hostPolicy = [](const Deadline&, const std::string& host) {
        return host == "www.example.com" || host == "two.example.com" ? Error() : Error("Invalid host");
      },
      .issuer = &p.issuer,
      .timers = &p.timers,
      .issuanceLock = &lock_,
  });
  auto lookUps = [&](int times) {
    for (int i = 0; i < times; ++i)
      for (const char* name : {kName, "two.example.com", "scanner.example.com"})
        EXPECT_FALSE(Hello(*p.manager, name)->Wait().ok()) << name;
  };
  const std::string line = "certificate for %s not obtained: store unavailable: etcd: no member answers; "
                           "next attempt with the next handshake";
  backend_->Down(Error("etcd: no member answers"));
  lookUps(3);
  EXPECT_EQ(log.Matching("store unavailable"),
            (std::vector<std::string>{FormatMessage(line, {kName}), FormatMessage(line, {"two.example.com"})}));
  // The store answers a lookup (no entry for a refused name): the outage is over, and
  // the next one names the names again.
  backend_->Down({});
  EXPECT_FALSE(Hello(*p.manager, "scanner.example.com")->Wait().ok());
  backend_->Down(Error("etcd: no member answers"));
  lookUps(1);
  EXPECT_EQ(log.Matching("store unavailable").size(), 4u);
}

TEST_F(SharedCacheTest, ChangeOfAHeldNameIsPresentedWhenItEndsLater) {
  Process& b = procs_[1];
  PKey key = NewEcKey();
  const auto now = std::chrono::floor<seconds>(b.timers.Now());
  // Begun a day ago, so it ends in 89 days. The renewed leaf below ends in 90 and therefore wins.
  Store(kName, key, MakeLeaf(key, kName, 90 * kDay, now - kDay));
  Result<ServedCertificatePtr> held = Hello(*b.manager, kName)->Wait();
  ASSERT_TRUE(held.ok());
  // Another process renewed: the watch tells, and the next handshake gets it from memory.
  PKey renewedKey = NewEcKey();
  Der renewed = MakeLeaf(renewedKey, kName, 90 * kDay, now);
  // The backend tells its subscribers before this returns, so the handshake on the next line can
  // already expect the new leaf.
  Store(kName, renewedKey, renewed);
  auto call = Hello(*b.manager, kName);
  ASSERT_TRUE(call->immediate);
  EXPECT_EQ(LeafOf(call->Wait()), renewed);
  // An entry that ends earlier, or one that does not decode, changes nothing.
  Store(kName, key, MakeLeaf(key, kName, 30 * kDay, now));
  ASSERT_FALSE(CertCache(backend_).Write(Deadline::In(kWait), kName, "not an entry"));
  // The entry stored before the broken one is newer but ends in 30 days, before the one held: the
  // later end decides, not the later write.
  EXPECT_EQ(LeafOf(Hello(*b.manager, kName)->Wait()), renewed);
  EXPECT_EQ(b.issuer.Calls(), 0);
}

TEST_F(SharedCacheTest, RenewalUnderTheLockTakesTheRenewalOfAnotherProcess) {
  Process& b = procs_[1];
  PKey key = NewEcKey();
  const auto now = std::chrono::floor<seconds>(b.timers.Now());
  Store(kName, key, MakeLeaf(key, kName, 90 * kDay, now - 80 * kDay));  // due: 10 days left
  ASSERT_TRUE(Hello(*b.manager, kName)->Wait().ok());
  // The other process renews, and this one's watch has not told it yet.
  backend_->Tell(false);
  PKey renewedKey = NewEcKey();
  Der renewed = MakeLeaf(renewedKey, kName, 90 * kDay, now);
  Store(kName, renewedKey, renewed);
  // The answer may reach the handshake before the renewal timer is armed, and an advance made too
  // early would run nothing.
  ASSERT_TRUE(Eventually([&] { return b.timers.Pending() > 0; }));
  b.timers.Advance(seconds(1));  // the renewal timer was armed for at once
  EXPECT_EQ(b.issuer.Calls(), 0) << "no second renewal";
  // Telling is still off, so this certificate was read from the cache by the renewal run itself.
  EXPECT_EQ(LeafOf(Hello(*b.manager, kName)->Wait()), renewed);
  EXPECT_FALSE(lock_.IsHeld(kName));
  // Its own renewal, later, replaces the other process's certificate.
  b.timers.Advance(61 * kDay);
  // The other process's leaf of 90 days is due after 60 days less up to an hour, so 61 days are
  // past that point.
  ASSERT_TRUE(b.issuer.WaitForCalls(1));
  ASSERT_EQ(b.issuer.Replaces().size(), 1u);
  EXPECT_EQ(b.issuer.Replaces()[0], renewed);
}

}  // namespace
}  // namespace tolvex
