// The certificate events of the diagnostic log: one line per event (a certificate
// obtained, loaded, renewed; an issuance or renewal that failed; a renewal time drawn in
// the authority's window; a validation answered), never one per handshake. Outside text
// in them (names, the authority's problem text, its issuer name) has its control
// characters escaped, so that a line stays one line.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "certificates/cert_manager.h"

namespace tolvex {

// "2027-03-21T13:09:52Z".
std::string UtcText(std::chrono::sys_seconds t);
std::string UtcText(std::chrono::system_clock::time_point t);

// Each byte below 0x20 and 0x7f as "\xNN"; the rest as it is.
std::string Printable(std::string_view text);

enum class Obtained { kFromAuthority, kFromCache, kRenewed };
void LogObtained(Obtained how, const std::string& name, const X509* leaf);
void LogIssuanceFailed(const std::string& name, const Error& error,
                       std::chrono::system_clock::time_point retryAfter);
void LogRenewalFailed(const std::string& name, const Error& error,
                      std::chrono::system_clock::time_point next);
// A lookup of name that found the store away: one line per name per outage (until
// StoreAnswered), "certificate for NAME not obtained: store unavailable: REASON; next
// attempt with the next handshake". Only names the host policy admits come here, so the
// names remembered are bounded by the host table.
void LogStoreUnavailable(const std::string& name, const Error& error);
// The store answered a lookup: the outage, if there was one, is over.
void StoreAnswered();
void LogRenewalSet(const std::string& name, const RenewalWindow& window,
                   std::chrono::system_clock::time_point at);

enum class Validation { kTlsSni, kTlsAlpn };
void LogValidationAnswered(Validation kind, const std::string& name);

}  // namespace tolvex
