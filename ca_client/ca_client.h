// The certificate authority client: obtains certificates for the manager over ACME.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "certificates/certificates.h"

namespace tolvex {

// Given the address of the authority's terms of service, says whether to agree.
using TermsPrompt = std::function<bool(const std::string& termsUrl)>;

// The issuer of the process: registers the account (key in the cache entry
// "acme_account.key"), answers tls-sni validations through challengeCerts, requests
// the certificate and its chain from the default directory endpoint.
std::unique_ptr<CertificateIssuer> NewAcmeIssuer(CertCache cache, ChallengeCerts& challengeCerts,
                                                 TermsPrompt prompt);

}  // namespace tolvex
