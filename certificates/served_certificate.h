// What a handshake presents: the chain, its private key and the parsed leaf.
//
// The chain is held parsed only, as the TLS layer takes it: the leaf once, and each
// issuer once per process for every chain that has the same one. Its DER, needed to
// write a cache entry or to check the chain, is encoded again from it then.
#pragma once

#include <memory>
#include <vector>

#include "certificates/crypto.h"

namespace tolvex {

struct ServedCertificate {
  PKey privateKey;             // the leaf's key: ECDSA, or RSA read from a cache entry
  X509Ptr leaf;                // absent for validation (challenge) certificates
  std::vector<X509Ptr> certs;  // leaf first, then issuers in the authority's order
  // The chain's DER, in the order of certs: the bytes each one was parsed from.
  std::vector<Der> chain() const;
};
using ServedCertificatePtr = std::shared_ptr<const ServedCertificate>;

// Builds the record. leaf may be null; when given it is chain[0] parsed, and it is the
// record's first parsed certificate too. The issuers after it are parsed once per
// process and shared by every record with the same one.
Result<ServedCertificatePtr> MakeServedCertificate(std::vector<Der> chain, PKey key, X509Ptr leaf);

}  // namespace tolvex
