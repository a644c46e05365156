// The certificate authority client: obtains certificates for the manager over ACME.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "certificates/certificates.h"

namespace tolvex {

// Given the address of the authority's terms of service, says whether to agree.
using TermsPrompt = std::function<bool(const std::string& termsUrl)>;

// The key an authority hands out to bind a new account to an account of its own.
// macKey is secret: it goes into no log line and no error text.
struct ExternalAccountBinding {
  std::string keyId;
  std::string macKey;  // the HMAC key itself, decoded
};

// Reads a binding file of two lines, the key identifier, then the HMAC key in base64url.
// Fails when the file is missing, not a regular file, open to group or others, or not
// of that form.
Result<ExternalAccountBinding> ReadExternalAccountBinding(const std::string& path);

// How the process talks to its authority.
struct AcmeOptions {
  std::string directoryUrl;  // the build's default when empty
  std::string email;         // account contact address, empty for none
  std::optional<ExternalAccountBinding> eab;
  std::string profile;  // certificate profile to ask for, empty for none
};

// The issuer of the process: registers the account (key in the cache entry
// "acme_account.key") with the authority of the directory, speaking the protocol the
// directory document names, answers its validations through challengeCerts, and
// obtains the certificate and its chain.
std::unique_ptr<CertificateIssuer> NewAcmeIssuer(CertCache cache, ChallengeCerts& challengeCerts,
                                                 TermsPrompt prompt, AcmeOptions options = {});

}  // namespace tolvex
