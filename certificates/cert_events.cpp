/*
 * Turns certificate events into log lines and keeps the latest status of each named certificate
 * for CertificateStatuses to copy out. Issuance, renewal and store events first update the status
 * table, then write their line; an answered validation is only logged. The table and the set of
 * names already logged in a store outage are process-wide, each under its own mutex, and the two
 * locks are never held together. Names and error texts pass through Printable before they reach a
 * log line.
 */
#include "certificates/detail/cert_events.h"

#include <openssl/bio.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/log.h"
#include "certificates/certificate_status.h"
#include "certificates/validate_chain.h"

namespace tolvex {
namespace {

// The issuer's distinguished name in its RFC 2253 text form, "unknown" when it has none.
std::string IssuerText(const X509* leaf) {
  const X509_NAME* issuer = leaf ? X509_get_issuer_name(leaf) : nullptr;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (issuer == nullptr || !bio || X509_NAME_print_ex(bio.get(), issuer, 0, XN_FLAG_RFC2253) < 0)
    return "unknown";
  // data points into the BIO's own buffer, which has no terminating zero, so the text is copied by
  // size before bio frees it.
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : "unknown";
}

std::string ExpiryText(const X509* leaf) {
  Result<CertificateValidity> validity = ValidityOf(leaf);
  return validity ? UtcText(validity->notAfter) : "unknown";
}

// The status of every name that an event has named; written by the events, read by
// CertificateStatuses. Never on a TLS event loop: events come from issuance and
// renewal threads.
class StatusTable {
 public:
  // fn runs with the mutex held, so it must not call Statuses() methods itself: the mutex is not
  // recursive. A name seen for the first time gets a fresh entry here, and entries are never
  // erased.
  template <class Fn>
  void Update(const std::string& name, Fn fn) {
    std::lock_guard lock(mutex_);
    CertificateStatus& s = byName_[name];
    s.name = name;
    fn(s);
  }
  std::vector<CertificateStatus> Copy() {
    std::lock_guard lock(mutex_);
    std::vector<CertificateStatus> out;
    for (const auto& [name, status] : byName_) out.push_back(status);
    return out;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, CertificateStatus> byName_;
};

StatusTable& Statuses() {
  static StatusTable table;
  return table;
}

// Clears nextRenewal, since that time belonged to the previous state; LogRenewalSet must therefore
// come after LogObtained for its time to stay. lastError and failures are kept: one failed order
// followed by a successful one adds 2 to attempts and 1 to failures.
void Held(const std::string& name, const X509* leaf, bool asked) {
  Result<CertificateValidity> validity = ValidityOf(leaf);
  std::string issuer = IssuerText(leaf);
  Statuses().Update(name, [&](CertificateStatus& s) {
    s.issuer = issuer;
    s.notAfter = validity ? validity->notAfter : std::chrono::sys_seconds{};
    s.notAfterText = validity ? UtcText(validity->notAfter) : "unknown";
    s.nextRenewal = {};
    if (asked) ++s.attempts;
  });
}

void Failed(const std::string& name, const Error& error, std::chrono::system_clock::time_point next) {
  Statuses().Update(name, [&](CertificateStatus& s) {
    ++s.attempts;
    ++s.failures;
    s.lastError = Printable(error.text());
    s.nextRenewal = next;
  });
}

}  // namespace

std::vector<CertificateStatus> CertificateStatuses() { return Statuses().Copy(); }

std::string UtcText(std::chrono::sys_seconds t) {
  const std::time_t seconds = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) return "unknown";
  char text[32];
  // strftime returns 0 when the text does not fit, and the buffer is then unspecified. The usual
  // form, such as 1970-01-01T00:00:00Z for 0, takes 20 characters.
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return n > 0 ? std::string(text, n) : "unknown";
}

std::string UtcText(std::chrono::system_clock::time_point t) {
  // floor rounds down before the epoch too: -0.5 s becomes -1 s, where a plain duration_cast would
  // give 0.
  return UtcText(std::chrono::floor<std::chrono::seconds>(t));
}

// Keeps text on one log line: a newline becomes the four characters \x0a. Bytes from 0x80 up pass
// unchanged, so UTF-8 stays readable.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, a byte such as 0xc3 is negative and would compare below 0x20 without
    // this cast.
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(c);
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    out.append(escaped);
  }
  return out;
}

void LogObtained(Obtained how, const std::string& name, const X509* leaf) {
  // A load from the cache asked nothing of the authority, so it does not count as an attempt.
  Held(name, leaf, how != Obtained::kFromCache);
  const char* format = how == Obtained::kFromAuthority
                           ? "certificate for %s obtained from the authority: expires %s, issuer \"%s\""
                       : how == Obtained::kFromCache
                           ? "certificate for %s loaded from the cache: expires %s, issuer \"%s\""
                           : "certificate for %s renewed: expires %s, issuer \"%s\"";
  Log(FormatMessage(format, {Printable(name), ExpiryText(leaf), Printable(IssuerText(leaf))}));
}

void LogIssuanceFailed(const std::string& name, const Error& error,
                       std::chrono::system_clock::time_point retryAfter) {
  Failed(name, error, retryAfter);
  Log(FormatMessage("certificate for %s not obtained: %s; next attempt with the first handshake after %s",
                    {Printable(name), Printable(error.text()), UtcText(retryAfter)}));
}

void LogRenewalFailed(const std::string& name, const Error& error,
                      std::chrono::system_clock::time_point next) {
  Failed(name, error, next);
  Log(FormatMessage("renewal of the certificate for %s failed: %s; next attempt at %s",
                    {Printable(name), Printable(error.text()), UtcText(next)}));
}

namespace {
// The names that have had their store-unavailable line in this outage.
struct StoreOutage {
  std::mutex mutex;
  std::set<std::string> logged;
};
StoreOutage& Outage() {
  static StoreOutage outage;
  return outage;
}
}  // namespace

void LogStoreUnavailable(const std::string& name, const Error& error) {
  {
    std::lock_guard lock(Outage().mutex);
    // A name already in the set returns here with neither a line nor a status change.
    if (!Outage().logged.insert(name).second) return;
  }
  // Only lastError changes: attempts and failures count orders, and none was made.
  Statuses().Update(name, [&](CertificateStatus& s) { s.lastError = "store unavailable: " + Printable(error.text()); });
  Log(FormatMessage("certificate for %s not obtained: store unavailable: %s; next attempt with the next handshake",
                    {Printable(name), Printable(error.text())}));
}

// An answer for one name ends the outage for all of them, so each name's next store failure is
// logged again.
void StoreAnswered() {
  std::lock_guard lock(Outage().mutex);
  Outage().logged.clear();
}

void LogRenewalSet(const std::string& name, const RenewalWindow& window,
                   std::chrono::system_clock::time_point at) {
  Statuses().Update(name, [&](CertificateStatus& s) { s.nextRenewal = at; });
  std::string line = FormatMessage(
      "renewal of the certificate for %s set for %s, inside the window %s to %s suggested by the authority",
      {Printable(name), UtcText(at), UtcText(window.start), UtcText(window.end)});
  if (!window.explanationUrl.empty()) line += "; explanation: " + Printable(window.explanationUrl);
  Log(line);
}

void LogValidationAnswered(Validation kind, const std::string& name) {
  Log(FormatMessage(kind == Validation::kTlsAlpn ? "tls-alpn-01 validation for %s answered"
                                                 : "tls-sni validation %s answered",
                    {Printable(name)}));
}

}  // namespace tolvex
