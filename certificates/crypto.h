// Owning handles for OpenSSL objects and the few key operations shared by the
// certificate manager and the certificate authority client.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"

namespace tolvex {

// Keys and certificates are shared between the entries held in memory and the
// certificates handed to handshakes; they are never changed once made.
using PKey = std::shared_ptr<EVP_PKEY>;
using X509Ptr = std::shared_ptr<X509>;
using Der = std::vector<std::uint8_t>;

inline PKey AdoptPKey(EVP_PKEY* key) { return PKey(key, EVP_PKEY_free); }
inline X509Ptr AdoptX509(X509* cert) { return X509Ptr(cert, X509_free); }

// A new ECDSA key on P-256 from the operating system's cryptographic random source.
Result<PKey> GenerateP256Key();

// Parses one DER certificate (the whole input must be the certificate).
Result<X509Ptr> ParseCertificate(const Der& der);
// The DER of a parsed certificate: the bytes it was parsed from (empty for null).
Der EncodeCertificate(const X509* cert);

// The text of OpenSSL's most recent error on this thread, for error messages; clears the queue.
std::string OpenSslErrorText();

}  // namespace tolvex
