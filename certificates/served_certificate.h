// What a handshake presents: the chain, its private key and the parsed leaf.
#pragma once

#include <memory>
#include <vector>

#include "certificates/crypto.h"

namespace tolvex {

struct ServedCertificate {
  std::vector<Der> chain;         // DER, leaf first, then issuers in the authority's order
  PKey privateKey;                // the leaf's key: ECDSA, or RSA read from a cache entry
  X509Ptr leaf;                   // absent for validation (challenge) certificates
  std::vector<X509Ptr> certs;     // every chain element parsed once, for the TLS layer
};
using ServedCertificatePtr = std::shared_ptr<const ServedCertificate>;

// Builds the record, parsing every chain element once. leaf may be null.
Result<ServedCertificatePtr> MakeServedCertificate(std::vector<Der> chain, PKey key, X509Ptr leaf);

}  // namespace tolvex
