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

// Builds the record. leaf may be null; when given it is chain[0] parsed, and it is the
// record's first parsed certificate too. The issuers after it are parsed once per
// process and shared by every record with the same one.
Result<ServedCertificatePtr> MakeServedCertificate(std::vector<Der> chain, PKey key, X509Ptr leaf);

}  // namespace tolvex
