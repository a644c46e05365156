// What the certificate events have told of each name (obtained, loaded, renewed,
// failed, renewal time), read-only, for metrics and a status page.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tolvex {

struct CertificateStatus {
  std::string name;
  std::string issuer;                   // of the certificate in use; empty while none is held
  std::chrono::sys_seconds notAfter{};  // its expiry; zero while none is held
  std::string notAfterText;             // the same as the log writes it, "2027-03-21T13:09:52Z"
  std::chrono::system_clock::time_point nextRenewal{};  // when known (authority's window, a retry); else zero
  std::uint64_t attempts = 0;                           // issuances and renewals asked of the authority
  std::uint64_t failures = 0;                           // of those, the ones that failed
  std::string lastError;  // of the latest failure as the log writes it, empty when none
};

// A copy of every name's status, sorted by name. Safe from any thread.
std::vector<CertificateStatus> CertificateStatuses();

}  // namespace tolvex
