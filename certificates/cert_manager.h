// The certificate manager: which certificate each handshake presents, first issuance
// on demand through a CertificateIssuer, the challenge certificates of validations in
// progress, and renewal timers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/client_hello.h"
#include "base/deadline.h"
#include "base/result.h"
#include "certificates/cert_cache.h"
#include "certificates/served_certificate.h"

namespace tolvex {

// A chain freshly issued by the certificate authority, already checked with ValidateChain.
struct IssuedCertificate {
  std::vector<Der> chain;
  X509Ptr leaf;
};

// The window in which the authority would like a certificate renewed, and when to ask
// it again.
struct RenewalWindow {
  std::chrono::sys_seconds start, end;
  std::chrono::system_clock::time_point recheckAt;  // from the reply's Retry-After
  std::string explanationUrl;                       // empty when the authority gave none
};

// The detail of an issuer error after which the authority asked to wait (rate limited,
// or unavailable with a Retry-After): no new attempt before notBefore.
struct IssueRetryAfter {
  std::chrono::system_clock::time_point notBefore;
};

// The seam through which the manager obtains certificates; the certificate authority
// client implements it.
class CertificateIssuer {
 public:
  virtual ~CertificateIssuer() = default;
  // A certificate for name and key. replaces is the certificate being renewed, or null
  // for a first issuance.
  virtual Result<IssuedCertificate> ObtainCertificate(const Deadline& deadline, const PKey& key,
                                                      const std::string& name, const X509* replaces) = 0;
  // The authority's suggested renewal window for leaf; nullopt when it offers none.
  virtual Result<std::optional<RenewalWindow>> SuggestedRenewal(const Deadline& deadline, const X509* leaf) {
    (void)deadline;
    (void)leaf;
    return std::optional<RenewalWindow>{};
  }
};

// Keeps the processes that share a cache from issuing or renewing one name at once. The
// cache directory has none; a shared store offers one.
class IssuanceLock {
 public:
  // Held until it is destroyed; it may be destroyed on any thread.
  class Held {
   public:
    virtual ~Held() = default;
  };
  virtual ~IssuanceLock() = default;
  // Waits until this process holds the lock of name, or fails at the deadline.
  virtual Result<std::unique_ptr<Held>> Hold(const Deadline& deadline, const std::string& name) = 0;
};

// Challenge certificates of validations in progress: the tls-sni ones filed under their
// validation names, the tls-alpn-01 ones under the name being validated.
class ChallengeCerts {
 public:
  explicit ChallengeCerts(CertCache cache);
  ~ChallengeCerts();
  // Files cert under name and writes it to the cache entry name (result ignored).
  void PutChallengeCert(const Deadline& deadline, const std::string& name, ServedCertificatePtr cert);
  // Unfiles name and removes its cache entry (result ignored). No deadline.
  void RemoveChallengeCert(const std::string& name);
  // The same for the tls-alpn-01 certificate of name, kept in the cache entry
  // AlpnEntryName(name) so that another process sharing the directory answers it too.
  void PutAlpnCert(const Deadline& deadline, const std::string& name, ServedCertificatePtr cert);
  void RemoveAlpnCert(const std::string& name);

 private:
  friend class CertManager;
  struct State;
  std::unique_ptr<State> state_;
};

// The one application protocol of a tls-alpn-01 validation handshake.
inline constexpr std::string_view kAcmeTlsProtocol = "acme-tls/1";

// A tls-alpn-01 validation hello: its ALPN list is exactly "acme-tls/1". It is answered
// only with the validation certificate of its name, never with a served one.
bool IsAcmeTlsHello(const ClientHelloSummary& hello);

// The cache entry of the tls-alpn-01 certificate of name. Its "+" is a character no
// host name holds, so the entry never stands for a served name.
std::string AlpnEntryName(const std::string& name);

// The wall clock and the one-shot timers of the manager: the system clock and timers of
// the manager's own unless the settings name another source (tests use a fake one).
class TimerSource {
 public:
  virtual ~TimerSource() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Runs fn once, after delay, in a task of its own; never inside After itself. The
  // number names the timer for Cancel.
  virtual std::uint64_t After(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
  // Forgets a timer that has not run yet. One coming due at that moment may still run.
  virtual void Cancel(std::uint64_t timer) = 0;
};

// The orders of the process: how many run with the authority, how many wait their turn
// (first issuances and renewals waiting for the authority, and renewals that are due and
// wait in a manager's schedule for one of its runs) and since when the one that has
// waited longest.
struct OrderQueueStatus {
  std::size_t inFlight = 0, waiting = 0;
  std::chrono::steady_clock::duration oldestWait{};
};
OrderQueueStatus OrderQueue();

// Says yes or gives an error (errInvalidHost) for a name that may not get a certificate.
// The name is the hello's server name through LowerCaseName, without a trailing dot.
using HostPolicyFn = std::function<Error(const Deadline& deadline, const std::string& host)>;
// Receives the outcome of a certificate lookup that could not be answered at once.
using CertificateReady = std::function<void(Result<ServedCertificatePtr>)>;

class CertManager {
 public:
  struct Settings {
    CertCache cache;
    HostPolicyFn hostPolicy;
    CertificateIssuer* issuer = nullptr;       // must outlive the manager
    ChallengeCerts* challengeCerts = nullptr;  // null: a table of the manager's own
    TimerSource* timers = nullptr;             // null: the system clock; must outlive the manager
    IssuanceLock* issuanceLock = nullptr;      // null: none (one process); must outlive the manager
    // Whether name is no longer served, so that its certificate is not renewed (it is
    // looked at again at each renewal time, as the name may come back). Null: every
    // certificate held is renewed.
    std::function<bool(const std::string& name)> renewalWithdrawn;
    // How many certificates are held in memory at most (0: no bound); beyond it those
    // no handshake has used for longest are dropped, and read from the cache again by
    // their next handshake (without a new "loaded from the cache" line).
    std::size_t maxHeldCertificates = 0;
    // How many orders (first issuances and renewals) run with the authority at once; the
    // others wait their turn in the order they came.
    std::size_t maxOrders = 8;
    // The most handshakes that may wait for one name's lookup or issuance; more fail at
    // once, so that one name cannot hold every connection.
    std::size_t maxWaitingPerName = 1000;
  };

  explicit CertManager(Settings settings);
  ~CertManager();
  CertManager(const CertManager&) = delete;
  CertManager& operator=(const CertManager&) = delete;

  // The certificate for a handshake (the validation certificate for an IsAcmeTlsHello
  // hello, an error when its name has no validation in progress). When it can be
  // answered without waiting on a file, the network or another handshake's issuance (a
  // name held in memory, a refused name), the answer is returned and done is not
  // called. Otherwise nullopt is returned and done is called exactly once, later, from a
  // thread of the manager.
  std::optional<Result<ServedCertificatePtr>> CertificateForHello(const ClientHelloSummary& hello,
                                                                  CertificateReady done);

  // When the renewal schedule next renews name, or asks the authority again for its
  // window (after a failure: the retry); nullopt for a name it does not hold. The first
  // window check of a name loaded or issued lately is not this time.
  std::optional<std::chrono::system_clock::time_point> NextRenewal(const std::string& name) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvex
