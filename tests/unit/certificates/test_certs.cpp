/*
 * Makes keys and X.509 certificates in memory with OpenSSL and gives tests a temporary directory
 * and whole-file reads and writes. MakeCert fills an X509 from a CertSpec, signs it once its
 * fields are set and returns the DER bytes; MakeLeaf prepares such a spec and hands it on. Where a
 * result goes through Check, a failure becomes a std::runtime_error that names the step.
 */
#include "certificates/test_certs.h"

#include <openssl/encoder.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tolvex::testing {

PKey NewEcKey(const char* curve) { return AdoptPKey(EVP_EC_gen(curve)); }
PKey NewRsaKey(int bits) { return AdoptPKey(EVP_RSA_gen(static_cast<unsigned>(bits))); }
PKey NewEd25519Key() { return AdoptPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void SetTime(ASN1_TIME* t, WallClock::time_point when) {
  Check(ASN1_TIME_set(t, WallClock::to_time_t(when)) != nullptr, "time");
}

void AddExt(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one still has to be freed here.
  X509_EXTENSION_free(ext);
}

}  // namespace

Der MakeCert(const PKey& key, const CertSpec& shape) {
  X509Ptr cert = AdoptX509(X509_new());
  // The field counts from zero: 2 means version 3, the version that may carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  SetTime(X509_getm_notBefore(cert.get()), shape.notBefore);
  if (shape.notAfterText != nullptr) {
    Check(ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), shape.notAfterText) == 1, "time text");
  } else {
    SetTime(X509_getm_notAfter(cert.get()), shape.notAfter);
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!shape.commonName.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(shape.commonName.c_str()), -1, -1, 0);
  }
  // The issuer starts as a copy of the subject, so an entry added to it below leaves the subject
  // alone.
  X509_set_issuer_name(cert.get(), name);
  if (!shape.issuerName.empty()) {
    X509_NAME_add_entry_by_txt(X509_get_issuer_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(shape.issuerName.c_str()), -1, -1, 0);
  }
  X509_set_pubkey(cert.get(), key.get());
  std::string sans;
  for (const std::string& n : shape.dnsNames) sans += (sans.empty() ? "DNS:" : ",DNS:") + n;
  if (shape.ipSan) sans += sans.empty() ? "IP:127.0.0.1" : ",IP:127.0.0.1";
  if (!sans.empty()) AddExt(cert.get(), NID_subject_alt_name, sans);
  const PKey& signer = shape.signer ? shape.signer : key;
  // Ed25519 does its own hashing, and OpenSSL wants a null digest for it. The signer's type
  // decides, as it may differ from that of the certified key.
  const EVP_MD* md = EVP_PKEY_get_base_id(signer.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  Check(X509_sign(cert.get(), signer.get(), md) > 0, "sign");
  // The first call only measures. The second writes and moves the pointer it is given, hence the
  // separate p.
  int len = i2d_X509(cert.get(), nullptr);
  Der der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(cert.get(), &p);
  return der;
}

Der DerOf(const X509* cert) {
  int len = i2d_X509(cert, nullptr);
  Check(len > 0, "encode certificate");
  Der der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

Der MakeLeaf(const PKey& key, const std::string& name, std::chrono::system_clock::duration validFor,
             WallClock::time_point notBefore) {
  CertSpec shape;
  shape.dnsNames = {name};
  shape.notBefore = notBefore;
  shape.notAfter = notBefore + validFor;
  return MakeCert(key, shape);
}

Der KeyDer(const PKey& key, const char* structure) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "DER", structure, nullptr);
  // A null pointer makes the encoder allocate the buffer, which is freed below once its bytes are
  // copied.
  unsigned char* data = nullptr;
  size_t len = 0;
  Check(ctx != nullptr && OSSL_ENCODER_to_data(ctx, &data, &len), "encode key");
  OSSL_ENCODER_CTX_free(ctx);
  Der der(data, data + len);
  OPENSSL_free(data);
  return der;
}

bool SameKey(const PKey& a, const PKey& b) { return a && b && EVP_PKEY_eq(a.get(), b.get()) == 1; }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolvex-test-XXXXXX").string();
  // mkdtemp writes the final name over the X's in tmpl itself, so path_ is set only afterwards.
  Check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights off the directory; without them its content could not be removed.
  // The error_code overloads keep the destructor from throwing on a file system error.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace tolvex::testing
