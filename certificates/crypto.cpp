/*
 * Wraps OpenSSL's P-256 key generation and certificate DER parsing and encoding. New objects go
 * straight into shared owners that free them, and failures of generation or parsing come back as
 * an Error carrying OpenSSL's text.
 */
#include "certificates/crypto.h"

#include <openssl/err.h>

#include <string>

namespace tolvex {

std::string OpenSslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<PKey> GenerateP256Key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return Error("generate P-256 key: " + OpenSslErrorText());
  return AdoptPKey(key);
}

Result<X509Ptr> ParseCertificate(const Der& der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return Error("parse certificate: " + OpenSslErrorText());
  X509Ptr owned = AdoptX509(cert);
  // d2i_X509 stops after the first certificate and moves p there, so bytes left over show only in
  // this comparison.
  if (p != der.data() + der.size()) return Error("parse certificate: trailing data");
  return owned;
}

Der EncodeCertificate(const X509* cert) {
  if (cert == nullptr) return {};
  const int size = i2d_X509(cert, nullptr);
  if (size <= 0) return {};
  Der der(static_cast<std::size_t>(size));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

}  // namespace tolvex
