// The checks that make a chain servable for a name: it parses, its leaf is current, is
// valid for the name by RFC 6125 host-name matching, and carries the private key's
// public half. No signature, issuer or trust check is made.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "certificates/crypto.h"

namespace tolvex {

// The parsed leaf when the chain's leaf is current, valid for name and matches key.
Result<X509Ptr> ValidateChain(const std::string& name, const std::vector<Der>& chain, const PKey& key);

// ValidateChain judged at the given wall-clock time instead of now.
Result<X509Ptr> ValidateChainAt(const std::string& name, const std::vector<Der>& chain, const PKey& key,
                                std::chrono::system_clock::time_point now);

// RFC 6125 matching of one presented DNS name (pattern) against a host name: letter
// case and one trailing dot on either side ignored, equal label counts, and a
// leftmost "*" label matching any one label.
bool HostNameMatches(std::string_view pattern, std::string_view host);

// A certificate's period of validity on the wall clock, in whole seconds (a time point
// in nanoseconds cannot hold the year 9999 that some certificates use).
struct CertificateValidity {
  std::chrono::sys_seconds notBefore;
  std::chrono::sys_seconds notAfter;
};
Result<CertificateValidity> ValidityOf(const X509* cert);

}  // namespace tolvex
