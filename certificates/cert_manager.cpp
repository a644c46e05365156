// The certificate manager.
//
// Threads and locks. CertificateForHello runs on an event loop and never blocks it: it
// answers at once from memory, or hands the work to threads of the manager and returns.
//
//   table lock     guards the name table and every entry's fields. It is held only for
//                  a lookup or an update in memory, never across a file operation, the
//                  network or a callback, so that the event loop may take it.
//   manager lock   serialises the changes of the name table: held by a lookup while it
//                  files the entry it read from the cache (never across the read), while
//                  an entry is created (with its key generation), while a renewal puts
//                  its new entry, and by a clean-up. Only manager threads take it, always
//                  before the table lock.
//   schedule lock  guards the renewal records' table, the renewal schedule and its due
//                  queue; held for those in memory only (and to arm its one timer),
//                  never across a renewal run. A record is looked at by one run at a
//                  time, so its fields need no lock of their own.
//   ChallengeCerts lock (reader/writer): as its comments say.
//
// A first issuance is owned by its creator thread. Handshakes that find the entry while
// it is being issued leave their continuation in the entry's waiter list, which the
// creator completes: waiting takes no thread. The blocking work runs in the manager's
// group on the process's worker pool: lookups of names that are not in memory in the
// lookup lane (bounded, so that one slow name never holds up another and a flood of them
// takes few threads), challenge names in a lane of their own (so that the authority's
// validation handshake never queues behind lookups), issuances, renewal runs and
// clean-ups in the long lane.

#include "certificates/cert_manager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/names.h"
#include "base/workers.h"
#include "certificates/detail/cert_events.h"
#include "certificates/entry_codec.h"
#include "certificates/validate_chain.h"

namespace tolvex {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using WallClock = std::chrono::system_clock;

constexpr auto kHandshakeDeadline = minutes(5);
constexpr auto kBarrier = minutes(1);
constexpr auto kRenewBefore = hours(720);
constexpr auto kShortLived = hours(721);  // validity periods up to this renew at one third
constexpr auto kRenewalJitter = hours(1);
constexpr auto kRenewalDeadline = minutes(10);
constexpr auto kWindowDeadline = minutes(1);    // one request for a renewal window
constexpr auto kFirstWindowCheck = minutes(1);  // plus up to an hour of jitter
// The authority's recheck time for a window, held inside these bounds.
constexpr auto kMinRecheck = minutes(1);
constexpr auto kMaxRecheck = hours(24);
constexpr auto kRetryDelay = seconds(1800);
constexpr auto kRetryJitter = seconds(1800);
constexpr auto kMaxDelay = hours(24 * 365 * 100);  // keeps far expiry dates inside nanoseconds
constexpr std::string_view kChallengeSuffix = ".acme.invalid";

// The jitter source of the process: seeded once with the wall-clock time in
// nanoseconds, drawn under its own lock, uniform in [0, n).
nanoseconds Jitter(nanoseconds n) {
  static std::mutex mu;
  static std::mt19937_64 rng(static_cast<std::uint64_t>(
      std::chrono::duration_cast<nanoseconds>(WallClock::now().time_since_epoch()).count()));
  if (n <= nanoseconds::zero()) return nanoseconds::zero();
  std::lock_guard lock(mu);
  return nanoseconds(std::uniform_int_distribution<nanoseconds::rep>(0, n.count() - 1)(rng));
}

// How long before its end a certificate is renewed: 720 hours, or one third of the
// validity period for certificates of at most 721 hours, which would otherwise be
// due as soon as they are issued.
nanoseconds RenewBefore(const CertificateValidity& v) {
  seconds period = v.notAfter - v.notBefore;
  if (period <= kShortLived) return std::chrono::duration_cast<nanoseconds>(std::max(period, seconds(0))) / 3;
  return kRenewBefore;
}

// (E - now) - window - jitter, at least 0.
nanoseconds RenewalDelay(const CertificateValidity& v, WallClock::time_point now) {
  const std::chrono::sys_seconds nowSeconds = std::chrono::floor<seconds>(now);
  seconds left = std::clamp<seconds>(v.notAfter - nowSeconds, -kMaxDelay, kMaxDelay);
  nanoseconds delay = left - (now - nowSeconds) - RenewBefore(v) - Jitter(kRenewalJitter);
  return std::max(delay, nanoseconds::zero());
}

nanoseconds RetryDelay() { return kRetryDelay + Jitter(kRetryJitter); }

// The time from now until t, 0 when t has passed (and no overflow for far time points).
nanoseconds Until(WallClock::time_point t, WallClock::time_point now) {
  return t <= now ? nanoseconds::zero() : std::min<nanoseconds>(t - now, kMaxDelay);
}

// A time uniformly drawn inside the window [start, end), now when it lies in the past.
WallClock::time_point DrawInside(const RenewalWindow& window, WallClock::time_point now) {
  const std::chrono::sys_seconds nowSeconds = std::chrono::floor<seconds>(now);
  seconds toStart = std::clamp<seconds>(window.start - nowSeconds, -kMaxDelay, kMaxDelay);
  seconds width = std::clamp<seconds>(window.end - window.start, seconds::zero(), kMaxDelay);
  return std::max(now, nowSeconds + toStart + Jitter(width));
}

Error CheckServerName(const std::string& name) {
  if (name.empty()) return Error("missing server name");
  std::size_t first = name.find_first_not_of('.');
  std::size_t last = name.find_last_not_of('.');
  if (first == std::string::npos || name.substr(first, last - first + 1).find('.') == std::string::npos) {
    return Error("server name \"" + name + "\" has too few labels");
  }
  if (name.find_first_of("/\\") != std::string::npos) return Error("server name holds an invalid character");
  return {};
}

bool IsChallengeName(const std::string& name) { return name.ends_with(kChallengeSuffix); }

std::string LookupName(const std::string& name) {
  return name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
}

Error MissingCertificate(const std::string& name) {
  return Error("missing certificate for \"" + name + "\"");
}

// At most a number of exchanges with the authority at once; the others wait their turn
// in the order they came (a ticket each), up to their deadline. The one of the process
// is what OrderQueue reports.
class OrderGate {
 public:
  using Clock = std::chrono::steady_clock;
  void SetLimit(std::size_t limit) {
    std::lock_guard lock(mu_);
    limit_ = std::max<std::size_t>(1, limit);
    turn_.notify_all();
  }
  // Whether the turn came before the deadline.
  bool Enter(const Deadline& deadline) {
    std::unique_lock lock(mu_);
    const std::uint64_t ticket = next_++;
    waiting_.emplace(ticket, Clock::now());
    const bool entered = turn_.wait_until(lock, deadline.when(), [&] {
      return inFlight_ < limit_ && waiting_.begin()->first == ticket;
    });
    waiting_.erase(ticket);
    if (entered) ++inFlight_;
    turn_.notify_all();  // the next ticket may go now
    return entered;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    --inFlight_;
    turn_.notify_all();
  }
  // What a manager's renewal schedule holds due and not yet started: so many renewals,
  // the first of them due since `since`. Each report of a schedule replaces its last;
  // none due forgets the schedule.
  void Scheduled(const void* schedule, std::size_t due, Clock::time_point since) {
    std::lock_guard lock(mu_);
    if (due == 0) {
      scheduled_.erase(schedule);
    } else {
      scheduled_[schedule] = {due, since};
    }
  }
  OrderQueueStatus Status() {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    OrderQueueStatus status{inFlight_, waiting_.size(),
                            waiting_.empty() ? Clock::duration::zero() : now - waiting_.begin()->second};
    for (const auto& [schedule, due] : scheduled_) {
      status.waiting += due.first;
      status.oldestWait = std::max(status.oldestWait, now - due.second);
    }
    return status;
  }

 private:
  std::mutex mu_;
  std::condition_variable turn_;
  std::size_t limit_ = 8, inFlight_ = 0;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Clock::time_point> waiting_;  // by ticket: the first is next
  std::map<const void*, std::pair<std::size_t, Clock::time_point>> scheduled_;
};

OrderGate& Orders() {
  static OrderGate* gate = new OrderGate;  // used until the process ends
  return *gate;
}

// The system clock, and timers on the manager's work group: a due function runs on a
// worker of its own (a renewal run may take its whole 10 minutes).
class PoolTimers final : public TimerSource {
 public:
  explicit PoolTimers(WorkGroup& work) : work_(work) {}
  WallClock::time_point Now() override { return WallClock::now(); }
  std::uint64_t After(nanoseconds delay, std::function<void()> fn) override {
    return work_.After(Lane::kLong, std::min<nanoseconds>(delay, kMaxDelay), std::move(fn));
  }
  void Cancel(std::uint64_t timer) override { work_.Cancel(timer); }

 private:
  WorkGroup& work_;
};

}  // namespace

// ---- ChallengeCerts ----

struct ChallengeCerts::State {
  explicit State(CertCache c) : cache(std::move(c)) {}
  CertCache cache;
  // Held for writing while a certificate is filed or unfiled together with its cache
  // write or removal; for reading by handshakes for challenge names.
  std::shared_mutex mu;
  std::unordered_map<std::string, ServedCertificatePtr> certs;  // tls-sni, by validation name
  std::unordered_map<std::string, ServedCertificatePtr> alpn;   // tls-alpn-01, by validated name

  // The leaf last logged as answered, by validation name (tls-sni) or entry name
  // (tls-alpn-01): one log line per validation certificate, not per handshake.
  std::mutex answeredMu;
  std::unordered_map<std::string, Der> answered;

  using Table = std::unordered_map<std::string, ServedCertificatePtr>;

  // Files cert in table under name and writes it to the cache entry (result ignored).
  void File(Table& table, const Deadline& deadline, const std::string& name, const std::string& entry,
            ServedCertificatePtr cert) {
    if (!cert) return;  // nothing to present
    std::unique_lock lock(mu);
    table[name] = cert;
    if (Result<std::string> encoded = EncodeEntry(cert->privateKey, cert->chain())) {
      (void)cache.Write(deadline, entry, *encoded);
    }
  }

  // Unfiles name and removes its cache entry (result ignored). No deadline.
  void Unfile(Table& table, const std::string& name, const std::string& entry) {
    std::unique_lock lock(mu);
    table.erase(name);
    (void)cache.Remove(Deadline::Never(), entry);
    std::lock_guard answeredLock(answeredMu);
    answered.erase(entry);
  }
};

bool IsAcmeTlsHello(const ClientHelloSummary& hello) {
  return hello.alpnProtocols.size() == 1 && hello.alpnProtocols[0] == kAcmeTlsProtocol;
}

std::string AlpnEntryName(const std::string& name) { return name + "+acme-tls-1"; }

ChallengeCerts::ChallengeCerts(CertCache cache) : state_(std::make_unique<State>(std::move(cache))) {}
ChallengeCerts::~ChallengeCerts() = default;

void ChallengeCerts::PutChallengeCert(const Deadline& deadline, const std::string& name,
                                      ServedCertificatePtr cert) {
  state_->File(state_->certs, deadline, name, name, std::move(cert));
}

void ChallengeCerts::RemoveChallengeCert(const std::string& name) {
  state_->Unfile(state_->certs, name, name);
}

void ChallengeCerts::PutAlpnCert(const Deadline& deadline, const std::string& name,
                                 ServedCertificatePtr cert) {
  state_->File(state_->alpn, deadline, name, AlpnEntryName(name), std::move(cert));
}

void ChallengeCerts::RemoveAlpnCert(const std::string& name) {
  state_->Unfile(state_->alpn, name, AlpnEntryName(name));
}

// ---- CertManager ----

namespace {

struct CertEntry {
  PKey key;
  ServedCertificatePtr served;  // null while the first issuance runs, and after it failed
  bool issuing = false;         // the creator has not finished yet
  // Set by each handshake it answers, cleared by a sweep that passes it: an entry that
  // no handshake has used between two sweeps is dropped first (see KeepHeldBound).
  std::atomic<bool> used{true};
  CertificateReady creatorDone;
  std::vector<CertificateReady> waiters;  // handshakes waiting for the creator
  // The handshakes the creator answers: its lookup's and those that waited for that
  // lookup. With the waiters, bounded by maxWaitingPerName.
  std::size_t creatorAnswers = 1;
};

// What scheduling a name's renewal needs, and nothing more: the certificate being
// renewed (its leaf, key and chain) is the one held in memory or, for a name the bound
// dropped, read from the cache when a renewal run or a window fetch needs it. So a name
// dropped from memory costs only this record and its entry in the schedule.
//
// A record is in the schedule's heap, or in a due queue, or being looked at by one run:
// never two of these at once. So its fields are the run's own, handed from run to run
// through the schedule lock, except `due`, which NextRenewal reads under that lock.
struct RenewalRecord {
  const std::string* name = nullptr;  // the key of the record in the manager's table of records
  // The validity of the certificate the next renewal replaces; nullopt when it could
  // not be read (renewal then runs as after a failed run).
  std::optional<CertificateValidity> validity;
  std::optional<RenewalWindow> window;  // the authority's suggestion for leaf, if it made one
  WallClock::time_point renewAt;        // drawn inside window
  WallClock::time_point notBefore;      // no renewal attempt before this, after a run
  // When the renewal (or, with a window, its recheck) is due; and the first window
  // check, max once it has been made.
  WallClock::time_point due, firstCheck = WallClock::time_point::max();
};

// An entry of the renewal schedule: when to look at a record, and whether a renewal is
// what is due then (not a window check or recheck).
struct ScheduleEntry {
  WallClock::time_point when;
  RenewalRecord* record;
  bool renews;
  // The heap's order: the earliest on top.
  friend bool operator<(const ScheduleEntry& a, const ScheduleEntry& b) { return a.when > b.when; }
};

// A record that came due and waits for one of the schedule's runs.
struct DueRecord {
  RenewalRecord* record;
  std::chrono::steady_clock::time_point since;
};

using Answer = std::optional<Result<ServedCertificatePtr>>;

}  // namespace

struct CertManager::State {
  struct Core;
  std::shared_ptr<Core> core;
  std::unique_ptr<PoolTimers> systemTimers;
};

struct CertManager::State::Core : std::enable_shared_from_this<Core> {
  CertCache cache{"."};
  HostPolicyFn hostPolicy;
  CertificateIssuer* issuer = nullptr;
  ChallengeCerts* challenges = nullptr;
  std::unique_ptr<ChallengeCerts> ownChallenges;
  TimerSource* timers = nullptr;
  IssuanceLock* issuanceLock = nullptr;
  std::function<bool(const std::string&)> renewalWithdrawn;
  std::size_t maxHeld = 0;  // 0: no bound
  std::size_t maxWaitingPerName = 1000;

  std::mutex managerMu;
  std::shared_mutex tableMu;  // shared for answers from memory, exclusive for changes
  std::unordered_map<std::string, std::shared_ptr<CertEntry>> table;
  // Names dropped from memory by the bound: read again from the cache without a new
  // "loaded from the cache" line. Under tableMu.
  std::unordered_set<std::string> dropped;

  // The renewal schedule: a record per name renewed (kept for the life of the manager),
  // a min-heap of when each is next looked at, and one timer of the timer source armed
  // for the earliest. Records that come due wait in a due queue, in the order they came
  // due, for one of at most maxRuns runs; a run takes them one after another until none
  // is left. No thread and no timer per name.
  mutable std::mutex scheduleMu;
  std::unordered_map<std::string, RenewalRecord> renewals;
  std::vector<ScheduleEntry> schedule;
  std::deque<DueRecord> dueRenewals, dueChecks;  // renewals, and window checks or rechecks
  std::size_t runs = 0, maxRuns = 8;
  std::uint64_t armedTimer = 0;  // the timer source's number for the armed timer; 0: none
  std::uint64_t armedRound = 0;  // counts the armings: a timer of an earlier one does nothing
  WallClock::time_point armedFor = WallClock::time_point::max();

  // Names whose lookup is under way, with the handshakes that wait for its outcome.
  std::mutex pendingMu;
  std::unordered_map<std::string, std::vector<CertificateReady>> pending;
  // Every task of the manager: lookups, challenge lookups, issuances, renewal runs and
  // the system timers.
  WorkGroup work;
  std::atomic<bool> stopping{false};

  // ---- threads ----

  // Runs fn on a worker of the long lane, counted so that shutdown waits for it.
  bool Spawn(std::function<void()> fn) { return work.Post(Lane::kLong, std::move(fn)); }

  void Shutdown() {
    stopping = true;
    work.Close();
    std::lock_guard lock(scheduleMu);
    dueRenewals.clear();
    dueChecks.clear();
    ReportDueLocked();
  }

  bool Stopping() const { return stopping; }

  // A timer that calls back into the manager only while it runs.
  void ArmTimer(nanoseconds delay, std::function<void(Core&)> fn) {
    timers->After(delay, [weak = weak_from_this(), fn = std::move(fn)] {
      std::shared_ptr<Core> self = weak.lock();
      if (self && !self->Stopping()) fn(*self);
    });
  }

  // ---- the name table ----

  enum class Found { kAbsent, kWaiting, kAnswered };

  // Under tableMu; exclusively held when the entry may be issuing, since an entry being
  // issued takes done into its waiters.
  Found FindLocked(const std::string& name, CertificateReady& done, Answer& answer) {
    auto it = table.find(name);
    if (it == table.end()) return Found::kAbsent;
    CertEntry& entry = *it->second;
    if (entry.issuing) {
      if (entry.creatorAnswers + entry.waiters.size() >= maxWaitingPerName) {
        answer = TooManyWaiting(name);
        return Found::kAnswered;
      }
      entry.waiters.push_back(std::move(done));
      return Found::kWaiting;
    }
    if (entry.served) {
      answer = entry.served;
      if (!entry.used.load(std::memory_order_relaxed)) entry.used.store(true, std::memory_order_relaxed);
    } else {
      answer = MissingCertificate(name);
    }
    return Found::kAnswered;
  }

  Error TooManyWaiting(const std::string& name) const {
    return Error("more than " + std::to_string(maxWaitingPerName) + " handshakes waiting for the certificate of " +
                 name);
  }

  Found Find(const std::string& name, CertificateReady& done, Answer& answer) {
    {
      // Handshakes for held names only read, so they do not queue behind one another.
      std::shared_lock lock(tableMu);
      auto it = table.find(name);
      if (it == table.end()) return Found::kAbsent;
      if (!it->second->issuing) return FindLocked(name, done, answer);
    }
    std::lock_guard lock(tableMu);
    return FindLocked(name, done, answer);
  }

  void Put(const std::string& name, std::shared_ptr<CertEntry> entry) {
    std::lock_guard lock(tableMu);
    table[name] = std::move(entry);
  }

  // Whether name was dropped by the bound (and is read again now).
  bool WasDropped(const std::string& name) {
    std::shared_lock lock(tableMu);
    return dropped.contains(name);
  }

  // Beyond maxHeld certificates in memory, drops those that no handshake has used for
  // longest (a second-chance sweep: an entry used since the last sweep passed it is kept
  // once more), down to a sixteenth below the bound so that sweeps stay rare. Their next
  // handshake reads them from the cache again. On a manager thread; the entries are
  // freed after the lock.
  void KeepHeldBound() {
    if (maxHeld == 0) return;
    std::vector<std::shared_ptr<CertEntry>> freed;
    std::lock_guard lock(tableMu);
    if (table.size() <= maxHeld) return;
    const std::size_t target = maxHeld - maxHeld / 16;
    for (int pass = 0; pass < 2 && table.size() > target; ++pass) {
      for (auto it = table.begin(); it != table.end() && table.size() > target;) {
        CertEntry& entry = *it->second;
        if (entry.issuing || !entry.served || entry.used.exchange(false, std::memory_order_relaxed)) {
          ++it;
          continue;
        }
        dropped.insert(it->first);
        freed.push_back(std::move(it->second));
        it = table.erase(it);
      }
    }
  }

  Result<ServedCertificatePtr> LoadFromCache(const Deadline& deadline, const std::string& name) {
    Result<std::string> data = cache.Read(deadline, name);
    if (!data) return data.error();
    return DecodeEntryAt(*data, name, timers->Now());
  }

  // The validation certificate for name from its cache entry. A shared store's copy in
  // memory spares the store a request per validation handshake; the cache is read when
  // there is none.
  Result<ServedCertificatePtr> LoadValidationEntry(const Deadline& deadline, const std::string& entry,
                                                   const std::string& name) {
    if (std::optional<std::string> copy = cache.Peek(entry)) {
      if (Result<ServedCertificatePtr> peeked = DecodeEntryAt(*copy, name, timers->Now())) return peeked;
    }
    Result<std::string> data = cache.Read(deadline, entry);
    if (!data) return data.error();
    return DecodeEntryAt(*data, name, timers->Now());
  }

  Result<IssuedCertificate> Obtain(const Deadline& deadline, const PKey& key, const std::string& name,
                                   const X509* replaces) {
    if (issuer == nullptr) return Error("no certificate issuer");
    if (!Orders().Enter(deadline)) return Error("no turn for an order before the deadline (--max-orders)");
    struct Turn {
      ~Turn() { Orders().Leave(); }
    } turn;
    try {
      return issuer->ObtainCertificate(deadline, key, name, replaces);
    } catch (const std::exception& e) {
      return Error(std::string("obtain certificate: ") + e.what());
    }
  }

  static Result<ServedCertificatePtr> Serve(Result<IssuedCertificate> issued, const PKey& key) {
    if (!issued) return issued.error();
    if (!issued->leaf) return Error("issued certificate without its parsed leaf");
    return MakeServedCertificate(std::move(issued->chain), key, issued->leaf);
  }

  void WriteEntry(const Deadline& deadline, const std::string& name, const ServedCertificate& served) {
    // A failed write leaves the certificate in memory only; the outcome is not needed.
    if (Result<std::string> entry = EncodeEntry(served.privateKey, served.chain())) {
      (void)cache.Write(deadline, name, *entry);
    }
  }

  // ---- handshakes ----

  // The validation certificates: the tls-sni ones by the hello's name as sent, the
  // tls-alpn-01 ones by its lookup name.
  static const std::unordered_map<std::string, ServedCertificatePtr>& TableOf(const ChallengeCerts::State& s,
                                                                              Validation kind) {
    return kind == Validation::kTlsAlpn ? s.alpn : s.certs;
  }

  // Logs the first answer with each validation certificate; gives cert back.
  ServedCertificatePtr Answered(Validation kind, const std::string& name, ServedCertificatePtr cert) {
    ChallengeCerts::State& s = *challenges->state_;
    const Der leaf = EncodeCertificate(cert->certs.empty() ? nullptr : cert->certs[0].get());
    {
      std::lock_guard lock(s.answeredMu);
      Der& last = s.answered[kind == Validation::kTlsAlpn ? AlpnEntryName(name) : name];
      if (last == leaf) return cert;
      last = leaf;
    }
    LogValidationAnswered(kind, name);
    return cert;
  }

  Answer ForChallenge(Validation kind, const std::string& name, const Deadline& deadline,
                      CertificateReady done) {
    ServedCertificatePtr filed;
    {
      // Only a free lock is taken here; a writer holds it across a cache write.
      std::shared_lock lock(challenges->state_->mu, std::try_to_lock);
      if (lock.owns_lock()) {
        const auto& table = TableOf(*challenges->state_, kind);
        auto it = table.find(name);
        if (it != table.end()) filed = it->second;
      }
    }
    if (filed) return Answered(kind, name, std::move(filed));
    auto self = shared_from_this();
    if (!work.Post(Lane::kChallenge, [self, kind, name, deadline, done]() mutable {
          done(self->LoadChallengeCert(kind, name, deadline));
        })) {
      return Error("certificate manager is shutting down");
    }
    return std::nullopt;
  }

  Result<ServedCertificatePtr> LoadChallengeCert(Validation kind, const std::string& name,
                                                 const Deadline& deadline) {
    if (deadline.Passed()) return Deadline::errDeadlineExceeded();
    std::shared_lock lock(challenges->state_->mu);
    const auto& table = TableOf(*challenges->state_, kind);
    auto it = table.find(name);
    if (it != table.end()) return Answered(kind, name, it->second);
    // The cache's own error is dropped: for the handshake there is just no certificate.
    if (kind == Validation::kTlsAlpn) {
      Result<ServedCertificatePtr> loaded = LoadValidationEntry(deadline, AlpnEntryName(name), name);
      if (loaded) return Answered(kind, name, *loaded);
      return Error("no tls-alpn-01 validation in progress for \"" + name + "\"");
    }
    Result<ServedCertificatePtr> loaded = LoadValidationEntry(deadline, name, name);
    if (loaded) return Answered(kind, name, *loaded);
    return Error("no challenge certificate for \"" + name + "\"");
  }

  Answer ForLookupName(const std::string& name, const Deadline& deadline, CertificateReady done) {
    // The fast path: memory only, under the table lock.
    Answer answer;
    if (Find(name, done, answer) != Found::kAbsent) return answer;
    {
      // One lookup per name at a time: later handshakes for it wait for its outcome.
      std::lock_guard lock(pendingMu);
      auto [it, first] = pending.try_emplace(name);
      if (!first) {
        // Those waiting here and the lookup's own handshake.
        if (it->second.size() + 1 >= maxWaitingPerName) return TooManyWaiting(name);
        it->second.push_back(std::move(done));
        return std::nullopt;
      }
    }
    auto self = shared_from_this();
    CertificateReady all = [self, name, done](Result<ServedCertificatePtr> r) {
      std::vector<CertificateReady> waiters;
      {
        std::lock_guard lock(self->pendingMu);
        auto it = self->pending.find(name);
        if (it != self->pending.end()) {
          waiters.swap(it->second);
          self->pending.erase(it);
        }
      }
      for (CertificateReady& waiter : waiters) waiter(r);
      done(std::move(r));
    };
    if (!work.Post(Lane::kLookup,
                   [self, name, deadline, all]() mutable { self->LookUp(name, deadline, std::move(all)); })) {
      std::vector<CertificateReady> waiters;
      {
        std::lock_guard lock(pendingMu);
        waiters.swap(pending[name]);
        pending.erase(name);
      }
      for (CertificateReady& waiter : waiters) waiter(Error("certificate manager is shutting down"));
      return Error("certificate manager is shutting down");
    }
    return std::nullopt;
  }

  // In the lookup lane: memory again, then the cache, then the host policy and the
  // first issuance.
  void LookUp(const std::string& name, const Deadline& deadline, CertificateReady done) {
    if (deadline.Passed()) {  // queued for as long as the handshake may wait
      done(Deadline::errDeadlineExceeded());
      return;
    }
    Answer answer;
    Found found = Find(name, done, answer);
    if (found == Found::kWaiting) return;
    if (found == Found::kAnswered) {
      done(std::move(*answer));
      return;
    }
    // No lock across the read: lookups of other names run meanwhile.
    Result<std::string> data = cache.Read(deadline, name);
    NoteStoreRead(deadline, name, data);
    Result<ServedCertificatePtr> loaded =
        data ? DecodeEntryAt(*data, name, timers->Now()) : Result<ServedCertificatePtr>(data.error());
    if (loaded) {
      std::unique_lock manager(managerMu);
      // Another lookup, a renewal or an issuance may have filed the name meanwhile.
      found = Find(name, done, answer);
      if (found == Found::kWaiting) return;
      if (found == Found::kAnswered) {
        manager.unlock();
        done(std::move(*answer));
        return;
      }
      auto entry = std::make_shared<CertEntry>();
      entry->key = (*loaded)->privateKey;
      entry->served = *loaded;
      Put(name, entry);
      manager.unlock();
      if (!WasDropped(name)) LogObtained(Obtained::kFromCache, name, (*loaded)->leaf.get());
      ScheduleRenewal(name, **loaded);
      KeepHeldBound();
      done(std::move(loaded));
      return;
    }
    if (loaded.error() != errNoEntry()) {
      done(loaded.error());
      return;
    }
    if (Error refused = hostPolicy ? hostPolicy(deadline, name) : Error("no host policy")) {
      done(refused);
      return;
    }
    BeginFirstIssuance(name, deadline, std::move(done));
  }

  // A read that the store could not answer is logged for a name the host policy admits
  // (once per outage); any answer, "no entry" too, ends the outage. A name with a zero
  // byte, which no store holds, is never shown to the policy.
  void NoteStoreRead(const Deadline& deadline, const std::string& name, const Result<std::string>& data) {
    if (data || data.error() == errNoEntry()) {
      StoreAnswered();
    } else if (name.find('\0') == std::string::npos && hostPolicy && !hostPolicy(deadline, name)) {
      LogStoreUnavailable(name, data.error());
    }
  }

  void BeginFirstIssuance(const std::string& name, const Deadline& deadline, CertificateReady done) {
    std::unique_lock manager(managerMu);
    Answer answer;
    Found found = Find(name, done, answer);  // another lookup may have created it by now
    if (found == Found::kWaiting) return;
    if (found == Found::kAnswered) {
      manager.unlock();
      done(std::move(*answer));
      return;
    }
    Result<PKey> key = GenerateP256Key();
    if (!key) {
      manager.unlock();
      done(key.error());
      return;
    }
    auto entry = std::make_shared<CertEntry>();
    entry->key = *key;
    entry->issuing = true;
    entry->creatorDone = std::move(done);
    {
      std::lock_guard lock(pendingMu);
      auto it = pending.find(name);
      entry->creatorAnswers = 1 + (it != pending.end() ? it->second.size() : 0);
    }
    Put(name, entry);
    manager.unlock();
    auto self = shared_from_this();
    if (!Spawn([self, name, deadline, entry] { self->RunFirstIssuance(name, deadline, entry); })) {
      FinishFailedIssuance(name, *entry, Error("cannot start a thread for the issuance"));
    }
  }

  // The creator: one exchange with the authority, whose outcome every waiter gets. With
  // an issuance lock it is held for the exchange and the cache write; a process that
  // held it before may have issued the name meanwhile, which the cache then holds.
  void RunFirstIssuance(const std::string& name, const Deadline& deadline,
                        const std::shared_ptr<CertEntry>& entry) {
    std::unique_ptr<IssuanceLock::Held> held;
    if (issuanceLock != nullptr) {
      Result<std::unique_ptr<IssuanceLock::Held>> hold = issuanceLock->Hold(deadline, name);
      if (!hold) {
        FinishFailedIssuance(name, *entry, hold.error());
        return;
      }
      held = std::move(*hold);
      Result<ServedCertificatePtr> loaded = LoadFromCache(deadline, name);
      if (loaded) {
        held.reset();
        LogObtained(Obtained::kFromCache, name, (*loaded)->leaf.get());
        FinishFirstIssuance(name, deadline, entry, *loaded, false);
        return;
      }
      if (loaded.error() != errNoEntry()) {  // issuing now could issue the name twice
        FinishFailedIssuance(name, *entry, loaded.error());
        return;
      }
    }
    Result<ServedCertificatePtr> served = Serve(Obtain(deadline, entry->key, name, nullptr), entry->key);
    if (!served) {
      FinishFailedIssuance(name, *entry, served.error());
      return;
    }
    if (held) {
      WriteEntry(deadline, name, **served);
      held.reset();
    }
    LogObtained(Obtained::kFromAuthority, name, (*served)->leaf.get());
    FinishFirstIssuance(name, deadline, entry, *served, !issuanceLock);
  }

  void FinishFirstIssuance(const std::string& name, const Deadline& deadline,
                           const std::shared_ptr<CertEntry>& entry, const ServedCertificatePtr& served,
                           bool write) {
    std::vector<CertificateReady> waiters;
    CertificateReady creatorDone;
    {
      std::lock_guard lock(tableMu);
      entry->key = served->privateKey;  // another process's key when it issued the name
      entry->served = served;
      entry->issuing = false;
      waiters.swap(entry->waiters);
      creatorDone = std::move(entry->creatorDone);
    }
    ScheduleRenewal(name, *served);
    KeepHeldBound();
    for (CertificateReady& waiter : waiters) waiter(served);
    if (write) WriteEntry(deadline, name, *served);
    creatorDone(served);
  }

  // The entry stays without a chain for the barrier, failing handshakes at once; then
  // the clean-up removes it and the next handshake starts anew with a new key.
  void FinishFailedIssuance(const std::string& name, CertEntry& entry, const Error& err) {
    std::vector<CertificateReady> waiters;
    CertificateReady creatorDone;
    {
      std::lock_guard lock(tableMu);
      entry.issuing = false;
      waiters.swap(entry.waiters);
      creatorDone = std::move(entry.creatorDone);
    }
    nanoseconds barrier = kBarrier;
    if (const IssueRetryAfter* wait = err.detail<IssueRetryAfter>()) {
      barrier = std::max<nanoseconds>(Until(wait->notBefore, timers->Now()), kBarrier);
    }
    ArmTimer(barrier, [name](Core& self) { self.CleanUp(name); });
    LogIssuanceFailed(name, err, timers->Now() + barrier);
    for (CertificateReady& waiter : waiters) waiter(MissingCertificate(name));
    creatorDone(err);
  }

  void CleanUp(const std::string& name) {
    std::lock_guard manager(managerMu);
    std::shared_ptr<CertEntry> entry;
    ServedCertificatePtr served;
    {
      std::lock_guard lock(tableMu);
      auto it = table.find(name);
      if (it == table.end() || it->second->issuing) return;
      entry = it->second;
      served = entry->served;
    }
    if (ValidateChainAt(name, served ? served->chain() : std::vector<Der>{}, entry->key, timers->Now())) return;
    std::lock_guard lock(tableMu);
    auto it = table.find(name);
    if (it != table.end() && it->second == entry) table.erase(it);
  }

  // ---- renewal ----

  // Today's rule for a certificate: the renewal delay of its validity, or the delay
  // after a failed run when its validity could not be read.
  nanoseconds DelayFor(const std::optional<CertificateValidity>& validity) {
    return validity ? RenewalDelay(*validity, timers->Now()) : RetryDelay();
  }

  static std::optional<CertificateValidity> ValidityOrNone(const X509* leaf) {
    Result<CertificateValidity> validity = ValidityOf(leaf);
    return validity ? std::optional<CertificateValidity>(*validity) : std::nullopt;
  }

  void ScheduleRenewal(const std::string& name, const ServedCertificate& served) {
    std::lock_guard lock(scheduleMu);
    auto [it, added] = renewals.try_emplace(name);
    if (!added) return;  // one record per name for the life of the manager
    RenewalRecord& record = it->second;
    record.name = &it->first;
    record.validity = ValidityOrNone(served.leaf.get());
    record.due = timers->Now() + DelayFor(record.validity);
    // The authority's window, if it has one, is first asked for a while later: never in
    // the path of the handshake that loaded the name, and spread over an hour for names
    // loaded together.
    record.firstCheck = timers->Now() + kFirstWindowCheck + Jitter(kRenewalJitter);
    PushLocked(record);
  }

  std::optional<WallClock::time_point> NextRenewal(const std::string& name) const {
    std::lock_guard lock(scheduleMu);
    auto it = renewals.find(name);
    if (it == renewals.end()) return std::nullopt;
    return it->second.due;
  }

  // Puts record in the schedule for the earlier of its due time and its first window
  // check, and arms the timer anew when that is the earliest entry now.
  void PushLocked(RenewalRecord& record) {
    const bool renews = record.due <= record.firstCheck &&
                        !(record.window && record.due < std::max(record.renewAt, record.notBefore));
    schedule.push_back(ScheduleEntry{std::min(record.due, record.firstCheck), &record, renews});
    std::push_heap(schedule.begin(), schedule.end());
    ArmLocked();
  }

  // Keeps the one timer armed for the earliest entry of the schedule.
  void ArmLocked() {
    const WallClock::time_point earliest = schedule.empty() ? WallClock::time_point::max() : schedule.front().when;
    if (armedTimer != 0 && armedFor == earliest) return;
    if (armedTimer != 0) timers->Cancel(armedTimer);
    armedTimer = 0;
    armedFor = earliest;
    if (schedule.empty() || Stopping()) return;
    const std::uint64_t round = ++armedRound;
    armedTimer = timers->After(Until(earliest, timers->Now()), [weak = weak_from_this(), round] {
      std::shared_ptr<Core> self = weak.lock();
      if (self && !self->Stopping()) self->OnScheduleTimer(round);
    });
  }

  // The timer: every entry due by now joins the due queue, and runs start for them up
  // to maxRuns. This task is the first of them.
  void OnScheduleTimer(std::uint64_t round) {
    std::size_t start = 0;
    {
      std::lock_guard lock(scheduleMu);
      if (round != armedRound) return;  // armed anew since
      armedTimer = 0;
      const WallClock::time_point now = timers->Now();
      const auto since = std::chrono::steady_clock::now();
      while (!schedule.empty() && schedule.front().when <= now) {
        std::pop_heap(schedule.begin(), schedule.end());
        const ScheduleEntry& entry = schedule.back();
        (entry.renews ? dueRenewals : dueChecks).push_back(DueRecord{entry.record, since});
        schedule.pop_back();
      }
      ReportDueLocked();
      ArmLocked();
      start = std::min(dueRenewals.size() + dueChecks.size(), maxRuns - std::min(maxRuns, runs));
      runs += start;
    }
    if (start == 0) return;
    auto self = shared_from_this();
    for (std::size_t i = 1; i < start; ++i) {
      if (!work.Post(Lane::kLong, [self] { self->RunDue(); })) {
        std::lock_guard lock(scheduleMu);
        --runs;
      }
    }
    RunDue();
  }

  // A run: looks at the due records one after another, the longest due first, until
  // none is left.
  void RunDue() {
    for (;;) {
      RenewalRecord* record = nullptr;
      {
        std::lock_guard lock(scheduleMu);
        if ((dueRenewals.empty() && dueChecks.empty()) || Stopping()) {
          --runs;
          return;
        }
        std::deque<DueRecord>& next =
            dueChecks.empty() || (!dueRenewals.empty() && dueRenewals.front().since <= dueChecks.front().since)
                ? dueRenewals
                : dueChecks;
        record = next.front().record;
        next.pop_front();
        ReportDueLocked();
      }
      try {
        LookAt(*record);
      } catch (const std::exception& e) {  // the record stays in the schedule whatever happens
        const nanoseconds next = RetryDelay();
        LogRenewalFailed(*record->name, Error(e.what()), timers->Now() + next);
        SetDue(*record, next);
      }
      std::lock_guard lock(scheduleMu);
      PushLocked(*record);
    }
  }

  // Tells the order queue how many due renewals wait here, and since when the first.
  void ReportDueLocked() {
    Orders().Scheduled(this, dueRenewals.size(),
                       dueRenewals.empty() ? std::chrono::steady_clock::time_point{} : dueRenewals.front().since);
  }

  // A record whose time has come: the first window check, a recheck of the window, or
  // the renewal itself; then its next due time.
  void LookAt(RenewalRecord& record) {
    WallClock::time_point now = timers->Now();
    if (record.firstCheck <= now) {
      record.firstCheck = WallClock::time_point::max();
      if (FetchWindow(record)) SetDue(record, NextDelay(record));
      now = timers->Now();
    }
    if (now < record.due) return;
    Error failed;
    if (record.window && now < std::max(record.renewAt, record.notBefore)) {
      FetchWindow(record);  // the recheck time has come
    } else if (renewalWithdrawn && renewalWithdrawn(*record.name)) {
      record.notBefore = now + RetryDelay();  // no run, and a look again later
    } else {
      failed = RenewalRun(record);
    }
    const nanoseconds next = NextDelay(record);
    if (failed) LogRenewalFailed(*record.name, failed, timers->Now() + next);
    SetDue(record, next);
  }

  // On the record's run: the schedule lock guards the due time NextRenewal reads.
  void SetDue(RenewalRecord& record, nanoseconds delay) {
    const WallClock::time_point at = timers->Now() + delay;
    std::lock_guard lock(scheduleMu);
    record.due = at;
  }

  // The certificate of name held in memory, null when there is none. A renewal
  // replaces this one, or the cache's for a name the bound dropped.
  ServedCertificatePtr HeldCertificate(const std::string& name) {
    std::shared_lock lock(tableMu);
    auto it = table.find(name);
    return it != table.end() && !it->second->issuing ? it->second->served : nullptr;
  }

  // Asks the issuer for the window of the record's leaf, and draws the renewal time
  // anew when the window is new or has moved. Whether there is a window now. On the
  // record's run.
  bool FetchWindow(RenewalRecord& record) {
    ServedCertificatePtr renewing = HeldCertificate(*record.name);
    if (!renewing) {
      Result<ServedCertificatePtr> cached = LoadFromCache(Deadline::In(kWindowDeadline), *record.name);
      if (!cached) return KeepWindow(record);
      renewing = *cached;
    }
    return FetchWindow(record, renewing->leaf.get());
  }

  // The same for leaf, the certificate of the record's name that the next renewal replaces.
  bool FetchWindow(RenewalRecord& record, const X509* leaf) {
    Result<std::optional<RenewalWindow>> got = SuggestedRenewal(leaf);
    if (!got) return KeepWindow(record);
    std::optional<RenewalWindow>& now = *got;
    if (now && (!record.window || record.window->start != now->start || record.window->end != now->end)) {
      record.renewAt = DrawInside(*now, timers->Now());
      LogRenewalSet(*record.name, *now, record.renewAt);
    }
    record.window = std::move(now);
    return record.window.has_value();
  }

  // After a window could not be had: keeps what we knew, and asks again as after a
  // failed run. Whether there is a window.
  bool KeepWindow(RenewalRecord& record) {
    if (record.window) record.window->recheckAt = timers->Now() + RetryDelay();
    return record.window.has_value();
  }

  Result<std::optional<RenewalWindow>> SuggestedRenewal(const X509* leaf) {
    if (issuer == nullptr || leaf == nullptr) return std::optional<RenewalWindow>{};
    try {
      return issuer->SuggestedRenewal(Deadline::In(kWindowDeadline), leaf);
    } catch (const std::exception& e) {
      return Error(std::string("renewal information: ") + e.what());
    }
  }

  // When the record's timer fires next: at the renewal time drawn in the window or by
  // today's rule, never before notBefore; with a window, at its recheck time if that
  // comes first. On the record's run.
  nanoseconds NextDelay(RenewalRecord& record) {
    const WallClock::time_point now = timers->Now();
    nanoseconds due = record.window ? Until(record.renewAt, now) : DelayFor(record.validity);
    due = std::max(due, Until(record.notBefore, now));
    if (record.window) {
      due = std::min(due,
                     std::clamp<nanoseconds>(Until(record.window->recheckAt, now), kMinRecheck, kMaxRecheck));
    }
    return due;
  }

  // On the record's run. Leaves the record ready for NextDelay; the error of
  // a failed run.
  Error RenewalRun(RenewalRecord& record) {
    const Deadline deadline = Deadline::In(kRenewalDeadline);
    const std::string& name = *record.name;
    std::unique_ptr<IssuanceLock::Held> held;
    if (issuanceLock != nullptr) {
      Result<std::unique_ptr<IssuanceLock::Held>> hold = issuanceLock->Hold(deadline, name);
      if (!hold) {
        record.notBefore = timers->Now() + RetryDelay();
        return hold.error();
      }
      held = std::move(*hold);
    }
    // Another process sharing the cache may have renewed already: its certificate is
    // then presented here too, without a request of our own.
    Result<ServedCertificatePtr> cached = LoadFromCache(deadline, name);
    if (RenewedElsewhere(record, cached)) return Error();
    // The certificate renewed: the one held, else the cache's (a name the bound dropped).
    ServedCertificatePtr renewing = HeldCertificate(name);
    if (!renewing && cached) renewing = *cached;
    if (!renewing) {
      record.notBefore = timers->Now() + RetryDelay();
      return Error("the certificate to renew is neither held nor in the cache: " + cached.error().text());
    }
    const PKey& key = renewing->privateKey;  // every renewal requests its certificate for this key
    Result<ServedCertificatePtr> served = Serve(Obtain(deadline, key, name, renewing->leaf.get()), key);
    // Whatever the outcome, the next run waits as after a failed one at least (a new
    // certificate that is due already would otherwise renew again at once, and again),
    // and longer when the authority asked for it.
    record.notBefore = timers->Now() + RetryDelay();
    if (!served) {
      if (const IssueRetryAfter* wait = served.error().detail<IssueRetryAfter>()) {
        record.notBefore = std::max(record.notBefore, wait->notBefore);
      }
      FetchWindow(record, renewing->leaf.get());  // the authority may have moved the window meanwhile
      return served.error();
    }
    auto entry = std::make_shared<CertEntry>();
    entry->key = key;
    entry->served = *served;
    // The new certificate is in the table before it is in the cache: a handshake after
    // the write presents it, and a shared cache, which tells this process of its own
    // write too, finds it there and takes the change for no news.
    {
      std::lock_guard manager(managerMu);
      Put(name, std::move(entry));
    }
    WriteEntry(deadline, name, **served);
    held.reset();
    KeepHeldBound();  // a renewed name that had been dropped is held again
    const X509* leaf = (*served)->leaf.get();
    record.validity = ValidityOrNone(leaf);
    record.window.reset();
    LogObtained(Obtained::kRenewed, name, leaf);
    FetchWindow(record, leaf);
    return Error();
  }

  // On the record's run (under the issuance lock when there is one): whether the
  // shared cache's certificate (cached) ends later than the one the record renews. It
  // is then presented here, and the one the next renewal replaces.
  bool RenewedElsewhere(RenewalRecord& record, const Result<ServedCertificatePtr>& cached) {
    if (!cached) return false;
    const X509* leaf = (*cached)->leaf.get();
    Result<CertificateValidity> validity = ValidityOf(leaf);
    if (!validity || (record.validity && validity->notAfter <= record.validity->notAfter)) return false;
    PutIfLater(*record.name, *cached, validity->notAfter);
    record.validity = *validity;
    record.window.reset();
    FetchWindow(record, leaf);
    return true;
  }

  // ---- a shared cache ----

  // A held (or failed) name takes a certificate that ends later than the one it has,
  // with a line in the log.
  void PutIfLater(const std::string& name, const ServedCertificatePtr& served,
                  std::chrono::sys_seconds notAfter) {
    {
      std::lock_guard lock(tableMu);
      auto it = table.find(name);
      if (it == table.end() || it->second->issuing) return;
      if (const ServedCertificatePtr& current = it->second->served) {
        Result<CertificateValidity> held = ValidityOf(current->leaf.get());
        if (held && held->notAfter >= notAfter) return;
      }
      auto entry = std::make_shared<CertEntry>();
      entry->key = served->privateKey;
      entry->served = served;
      it->second = std::move(entry);
    }
    LogObtained(Obtained::kFromCache, name, served->leaf.get());
  }

  // A change of the shared cache, on its thread: a renewal by another process is
  // presented at once. Names not held here are read from the cache when first asked for.
  void OnCacheChange(const std::string& name, const std::optional<std::string>& content) {
    if (!content || IsChallengeName(name)) return;
    {
      std::shared_lock lock(tableMu);
      if (table.find(name) == table.end()) return;
    }
    Result<ServedCertificatePtr> served = DecodeEntryAt(*content, name, timers->Now());
    if (!served) return;
    Result<CertificateValidity> validity = ValidityOf((*served)->leaf.get());
    if (validity) PutIfLater(name, *served, validity->notAfter);
  }
};

CertManager::CertManager(Settings settings) : state_(std::make_unique<State>()) {
  Jitter(nanoseconds::zero());  // seeds the jitter source at start-up
  auto core = std::make_shared<State::Core>();
  core->cache = std::move(settings.cache);
  core->hostPolicy = std::move(settings.hostPolicy);
  core->issuer = settings.issuer;
  core->challenges = settings.challengeCerts;
  if (core->challenges == nullptr) {
    core->ownChallenges = std::make_unique<ChallengeCerts>(core->cache);
    core->challenges = core->ownChallenges.get();
  }
  core->timers = settings.timers;
  core->issuanceLock = settings.issuanceLock;
  core->renewalWithdrawn = std::move(settings.renewalWithdrawn);
  core->maxHeld = settings.maxHeldCertificates;
  Orders().SetLimit(settings.maxOrders);
  core->maxRuns = std::max<std::size_t>(1, settings.maxOrders);
  core->maxWaitingPerName = settings.maxWaitingPerName;
  std::weak_ptr<State::Core> weak = core;
  if (core->timers == nullptr) {
    state_->systemTimers = std::make_unique<PoolTimers>(core->work);
    core->timers = state_->systemTimers.get();
  }
  core->cache.Subscribe([weak](const std::string& name, const std::optional<std::string>& content) {
    if (std::shared_ptr<State::Core> self = weak.lock()) self->OnCacheChange(name, content);
  });
  state_->core = std::move(core);
}

CertManager::~CertManager() { state_->core->Shutdown(); }

OrderQueueStatus OrderQueue() { return Orders().Status(); }

std::optional<WallClock::time_point> CertManager::NextRenewal(const std::string& name) const {
  return state_->core->NextRenewal(name);
}

std::optional<Result<ServedCertificatePtr>> CertManager::CertificateForHello(const ClientHelloSummary& hello,
                                                                             CertificateReady done) {
  // Every name of the manager (table, cache entry, host policy, issuance) is the one
  // letter case of names; validation names are the authority's lower-case hex anyway.
  const std::string name = LowerCaseName(hello.serverName);
  if (Error e = CheckServerName(name)) return Result<ServedCertificatePtr>(e);
  const Deadline deadline = Deadline::In(kHandshakeDeadline);
  if (!done) done = [](Result<ServedCertificatePtr>) {};  // a late answer then goes nowhere
  if (IsAcmeTlsHello(hello))
    return state_->core->ForChallenge(Validation::kTlsAlpn, LookupName(name), deadline, std::move(done));
  if (IsChallengeName(name))
    return state_->core->ForChallenge(Validation::kTlsSni, name, deadline, std::move(done));
  return state_->core->ForLookupName(LookupName(name), deadline, std::move(done));
}

}  // namespace tolvex
