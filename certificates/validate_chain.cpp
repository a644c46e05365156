/*
 * Decides whether a certificate chain and private key can be presented for a host name.
 * ValidateChain passes the current time to ValidateChainAt, which parses the chain and then checks
 * the leaf's dates, names and public key in that order, returning the first failure as an error.
 * No state is kept between calls. OpenSSL's error queue belongs to the thread and outlives a call,
 * so it is cleared after steps that may fail, lest a later OpenSSL user on the same thread reads a
 * stale entry.
 */
#include "certificates/validate_chain.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "certificates/entry_codec.h"

namespace tolvex {
namespace {

using WallClock = std::chrono::system_clock;

Result<std::chrono::sys_seconds> ToSeconds(const ASN1_TIME* t) {
  std::tm tm{};
  // ASN1_TIME_to_tm takes a null time to mean the current time, so null has to be refused before
  // the call.
  if (t == nullptr || !ASN1_TIME_to_tm(t, &tm)) {
    ERR_clear_error();
    return Error("unreadable certificate time");
  }
  // timegm reads the fields as UTC, as ASN1_TIME_to_tm fills them; mktime would shift the result
  // by the local zone.
  return std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm)));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> Labels(std::string_view name) {
  std::vector<std::string_view> labels;
  for (;;) {
    std::size_t dot = name.find('.');
    labels.push_back(name.substr(0, dot));
    if (dot == std::string_view::npos) return labels;
    name.remove_prefix(dot + 1);
  }
}

// The DNS names among the subject alternative names, else the subject's common name
// (the last one, the most specific).
std::vector<std::string> PresentedNames(X509* leaf) {
  std::vector<std::string> names;
  using Names = std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>;
  // Null when the extension is absent or does not decode; the loop is then skipped and the common
  // name is used.
  Names sans(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr)),
             GENERAL_NAMES_free);
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans.get(), i);
    if (gn->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = gn->d.dNSName;
    // Copied by length, so a zero byte inside the name stays part of it and cannot cut it short in
    // the comparison.
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  ERR_clear_error();
  if (!names.empty()) return names;
  const X509_NAME* subject = X509_get_subject_name(leaf);
  int last = -1;
  // Each search resumes after the index passed in, so -1 starts at the first entry and a negative
  // result ends the loop.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) last = i;
  if (last < 0) return names;
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last)));
  if (len >= 0) names.emplace_back(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
  // The conversion allocated this buffer and the name has been copied out of it; after a failed
  // conversion the pointer is still null, which OPENSSL_free accepts.
  OPENSSL_free(utf8);
  ERR_clear_error();
  return names;
}

using BignumPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// With bn null on entry, OpenSSL allocates the number and the caller owns it. A key without the
// parameter gives a null pointer, which SameBn counts as a difference.
BignumPtr GetBn(const EVP_PKEY* key, const char* param) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, param, &bn);
  ERR_clear_error();
  return BignumPtr(bn, BN_free);
}

bool SameBn(const EVP_PKEY* a, const EVP_PKEY* b, const char* param) {
  BignumPtr x = GetBn(a, param);
  BignumPtr y = GetBn(b, param);
  return x && y && BN_cmp(x.get(), y.get()) == 0;
}

// A default Error means success, so the caller returns only an Error that tests true.
Error MatchKey(const EVP_PKEY* pub, const EVP_PKEY* priv) {
  const int pubType = EVP_PKEY_get_base_id(pub);
  const int privType = EVP_PKEY_get_base_id(priv);
  if (pubType == EVP_PKEY_EC) {
    if (privType != EVP_PKEY_EC) return Error("private key type does not match the certificate's public key");
    if (!SameBn(pub, priv, OSSL_PKEY_PARAM_EC_PUB_X) || !SameBn(pub, priv, OSSL_PKEY_PARAM_EC_PUB_Y)) {
      return Error("private key does not match the certificate's public key");
    }
    return {};
  }
  if (pubType == EVP_PKEY_RSA) {
    if (privType != EVP_PKEY_RSA)
      return Error("private key type does not match the certificate's public key");
    if (!SameBn(pub, priv, OSSL_PKEY_PARAM_RSA_N)) {
      return Error("private key does not match the certificate's public key");
    }
    return {};
  }
  return Error("unknown public-key algorithm in the certificate");
}

}  // namespace

bool HostNameMatches(std::string_view pattern, std::string_view host) {
  if (pattern.ends_with('.')) pattern.remove_suffix(1);
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string p = Lower(pattern);
  std::string h = Lower(host);
  std::vector<std::string_view> want = Labels(p);
  std::vector<std::string_view> have = Labels(h);
  if (want.size() != have.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The star counts only as the whole first label; "w*" is compared as plain text.
    if (i == 0 && want[i] == "*") continue;
    if (want[i] != have[i]) return false;
  }
  return true;
}

Result<CertificateValidity> ValidityOf(const X509* cert) {
  Result<std::chrono::sys_seconds> notBefore = ToSeconds(X509_get0_notBefore(cert));
  if (!notBefore) return notBefore.error();
  Result<std::chrono::sys_seconds> notAfter = ToSeconds(X509_get0_notAfter(cert));
  if (!notAfter) return notAfter.error();
  return CertificateValidity{*notBefore, *notAfter};
}

Result<X509Ptr> ValidateChainAt(const std::string& name, const std::vector<Der>& chain, const PKey& key,
                                WallClock::time_point now) {
  // The chain's certificates joined end to end, parsed one after another.
  Der joined;
  for (const Der& der : chain) joined.insert(joined.end(), der.begin(), der.end());
  X509Ptr leaf;
  const unsigned char* p = joined.data();
  const unsigned char* end = joined.data() + joined.size();
  while (p < end) {
    // d2i_X509 moves p past the certificate it read, so the next pass starts at the following one.
    // Bytes left over after the last certificate fail to parse and reject the chain.
    X509* cert = d2i_X509(nullptr, &p, end - p);
    if (cert == nullptr) {
      ERR_clear_error();
      return Error("no public key found: a certificate of the chain does not parse");
    }
    X509Ptr owned = AdoptX509(cert);
    // Later certificates are parsed only to show that they can be; the checks below look at the
    // leaf alone.
    if (!leaf) leaf = std::move(owned);
  }
  if (!leaf) return Error("no public key found: empty chain");

  Result<CertificateValidity> validity = ValidityOf(leaf.get());
  if (!validity) return validity.error();
  // Compared in whole seconds plus the fraction, so that far dates cannot overflow.
  const std::chrono::sys_seconds nowSeconds = std::chrono::floor<std::chrono::seconds>(now);
  const bool fraction = now != nowSeconds;
  if (nowSeconds < validity->notBefore) return Error("certificate is not valid yet");
  // The last second counts only at its very start: with notAfter 12:00:00, a time of 12:00:00.0
  // passes and 12:00:00.5 has expired.
  if (nowSeconds > validity->notAfter || (nowSeconds == validity->notAfter && fraction)) {
    return Error("certificate has expired");
  }

  bool matched = false;
  for (const std::string& presented : PresentedNames(leaf.get())) {
    if (HostNameMatches(presented, name)) {
      matched = true;
      break;
    }
  }
  if (!matched) return Error("certificate is not valid for \"" + name + "\"");

  // Borrowed from the leaf, so it must not be freed here.
  const EVP_PKEY* pub = X509_get0_pubkey(leaf.get());
  if (pub == nullptr || !key) {
    ERR_clear_error();
    return Error("no public key found in the certificate");
  }
  if (Error e = MatchKey(pub, key.get())) return e;
  return leaf;
}

Result<X509Ptr> ValidateChain(const std::string& name, const std::vector<Der>& chain, const PKey& key) {
  return ValidateChainAt(name, chain, key, WallClock::now());
}

}  // namespace tolvex
