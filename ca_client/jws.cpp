/*
 * Builds flattened JSON web signatures, made with an RSA or EC key or with an HMAC key, and the
 * JWK and thumbprint of a key. KeyKindOf sorts the key first, and TraitsOf turns that kind into
 * curve, sizes, algorithm name and digest, so that JWK, header and signature agree. The header is
 * written as text, encoded together with the payload, signed as the two strings joined by a dot,
 * and the same strings then go into the result.
 */
#include "ca_client/detail/jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <array>
#include <memory>

namespace tolvex {

namespace {

constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// Starting from a null pointer makes OpenSSL allocate the number; the returned Bn owns it.
Result<Bn> BnParam(const PKey& key, const char* name) {
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), name, &b) != 1 || b == nullptr)
    return Error(std::string("read key parameter ") + name + ": " + OpenSslErrorText());
  return Bn(b);
}

// Pads with zero bytes in front up to size: a P-256 coordinate that needs 31 bytes still comes out
// as 32. Elliptic-curve JWKs and signatures need this fixed width, or about one key in 256 would
// encode too short.
std::string BnBytes(const BIGNUM* b, int size) {
  std::string out(static_cast<std::size_t>(size), '\0');
  BN_bn2binpad(b, reinterpret_cast<unsigned char*>(out.data()), size);
  return out;
}

// The shortest form, without leading zeros, as RSA members of a JWK require.
std::string BnBytes(const BIGNUM* b) { return BnBytes(b, BN_num_bytes(b)); }

// What each kind of account key means for the JWK and the signature.
struct KeyTraits {
  const char* curve;    // JWK "crv"; empty for RSA
  int coordinateBytes;  // size of x, y, r and s; 0 for RSA
  const char* alg;      // JWS "alg"
  const EVP_MD* (*digest)();
};

const KeyTraits& TraitsOf(KeyKind kind) {
  static const KeyTraits kRsa{"", 0, "RS256", EVP_sha256};
  static const KeyTraits kP256{"P-256", 32, "ES256", EVP_sha256};
  static const KeyTraits kP384{"P-384", 48, "ES384", EVP_sha384};
  // 521 bits need 66 bytes, not 64; the 512 in the algorithm name belongs to the digest.
  static const KeyTraits kP521{"P-521", 66, "ES512", EVP_sha512};
  switch (kind) {
    case KeyKind::kP256:
      return kP256;
    case KeyKind::kP384:
      return kP384;
    case KeyKind::kP521:
      return kP521;
    case KeyKind::kRsa:
      break;
  }
  return kRsa;
}

}  // namespace

// The URL alphabet without "=" padding, as JWS requires.
std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  // The exact output length, 4/3 rounded up: 1 byte gives 2 characters, 2 give 3, and 32 give 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // A plain char of 0x80 or more may be negative, and its sign bits would then spill over the
  // neighbouring bytes in the shifts below.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kB64Url[v >> 18 & 63];
    out += kB64Url[v >> 12 & 63];
    out += kB64Url[v >> 6 & 63];
    out += kB64Url[v & 63];
  }
  std::size_t left = bytes.size() - i;
  // The last byte fills two characters with four zero bits at the end: "M" (0x4d) gives "TQ".
  if (left == 1) {
    unsigned v = at(i) << 16;
    out += kB64Url[v >> 18 & 63];
    out += kB64Url[v >> 12 & 63];
  } else if (left == 2) {
    unsigned v = at(i) << 16 | at(i + 1) << 8;
    out += kB64Url[v >> 18 & 63];
    out += kB64Url[v >> 12 & 63];
    out += kB64Url[v >> 6 & 63];
  }
  return out;
}

// Takes the unpadded URL alphabet and nothing else, so "=", "+", "/" and spaces are errors. Empty
// text gives empty bytes.
Result<std::string> Base64UrlDecode(std::string_view text) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-')
      v = 62;
    else if (c == '_')
      v = 63;
    else
      return Error("base64url: invalid character");
    // At most 12 bits are waiting after this step, so the mask drops only bits already written
    // out.
    acc = (acc << 6 | static_cast<unsigned>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // A single character left over holds 6 bits, too few for a byte: "TQ" leaves 4 bits and passes,
  // "T" leaves 6 and fails.
  if (bits >= 6) return Error("base64url: truncated input");
  return out;
}

const Error& errUnsupportedKey() {
  static const Error err("unsupported key: only RSA and ECDSA on P-256, P-384 or P-521 can sign");
  return err;
}

Result<KeyKind> KeyKindOf(const PKey& key) {
  if (!key) return errUnsupportedKey();
  int id = EVP_PKEY_get_base_id(key.get());
  if (id == EVP_PKEY_RSA) return KeyKind::kRsa;
  if (id != EVP_PKEY_EC) return errUnsupportedKey();
  std::array<char, 64> group{};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(),
                                     &len) != 1)
    return errUnsupportedKey();
  // The group may be named in OpenSSL's way, "prime256v1", or in the NIST way, "P-256", so both
  // tables are tried.
  int nid = OBJ_sn2nid(group.data());
  if (nid == NID_undef) nid = EC_curve_nist2nid(group.data());
  switch (nid) {
    case NID_X9_62_prime256v1:
      return KeyKind::kP256;
    case NID_secp384r1:
      return KeyKind::kP384;
    case NID_secp521r1:
      return KeyKind::kP521;
    default:
      return errUnsupportedKey();
  }
}

const char* JwsAlgorithm(KeyKind kind) { return TraitsOf(kind).alg; }

const EVP_MD* JwsDigest(KeyKind kind) { return TraitsOf(kind).digest(); }

// The members stand in alphabetical order without spaces because KeyThumbprint hashes this very
// text; another order or a space would change the thumbprint.
Result<std::string> JwkText(const PKey& key) {
  auto kind = KeyKindOf(key);
  if (!kind) return kind.error();
  if (*kind == KeyKind::kRsa) {
    auto e = BnParam(key, OSSL_PKEY_PARAM_RSA_E);
    if (!e) return e.error();
    auto n = BnParam(key, OSSL_PKEY_PARAM_RSA_N);
    if (!n) return n.error();
    // Both numbers take their shortest form: the exponent 65537 is the bytes 01 00 01 and becomes
    // "AQAB".
    return "{\"e\":\"" + Base64UrlEncode(BnBytes(e->get())) + "\",\"kty\":\"RSA\",\"n\":\"" +
           Base64UrlEncode(BnBytes(n->get())) + "\"}";
  }
  auto x = BnParam(key, OSSL_PKEY_PARAM_EC_PUB_X);
  if (!x) return x.error();
  auto y = BnParam(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!y) return y.error();
  const KeyTraits& traits = TraitsOf(*kind);
  int size = traits.coordinateBytes;
  return std::string("{\"crv\":\"") + traits.curve + "\",\"kty\":\"EC\",\"x\":\"" +
         Base64UrlEncode(BnBytes(x->get(), size)) + "\",\"y\":\"" + Base64UrlEncode(BnBytes(y->get(), size)) +
         "\"}";
}

// Uses SHA-256 for keys of every kind, not the digest the key signs with, so the result has 43
// characters.
Result<std::string> KeyThumbprint(const PKey& key) {
  auto jwk = JwkText(key);
  if (!jwk) return jwk.error();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(jwk->data(), jwk->size(), digest, &len, EVP_sha256(), nullptr) != 1)
    return Error("thumbprint: " + OpenSslErrorText());
  return Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string JsonQuote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    // As a signed char, a UTF-8 byte would be negative, fall below 0x20 and be escaped as a
    // control character.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct EcSigDeleter {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

// The signature of data: PKCS #1 v1.5 for RSA; r then s, each padded to the
// curve's size, for ECDSA.
Result<std::string> Sign(const PKey& key, KeyKind kind, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, JwsDigest(kind), nullptr, key.get()) != 1)
    return Error("sign: " + OpenSslErrorText());
  std::size_t len = 0;
  auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // The first call, without a buffer, gives the largest possible length. The second signs and sets
  // the true one, which for ECDSA may be shorter because its DER form varies; hence the resize
  // after it.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1)
    return Error("sign: " + OpenSslErrorText());
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size()) != 1)
    return Error("sign: " + OpenSslErrorText());
  sig.resize(len);
  if (kind == KeyKind::kRsa) return sig;
  // d2i_ECDSA_SIG moves the pointer it is given, so it gets one of its own.
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  // OpenSSL returns ECDSA signatures as a DER sequence, while JWS wants the bare numbers side by
  // side: 64 bytes for P-256, 132 for P-521.
  std::unique_ptr<ECDSA_SIG, EcSigDeleter> ec(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  if (!ec) return Error("sign: " + OpenSslErrorText());
  int size = TraitsOf(kind).coordinateBytes;
  return BnBytes(ECDSA_SIG_get0_r(ec.get()), size) + BnBytes(ECDSA_SIG_get0_s(ec.get()), size);
}

}  // namespace

namespace {

std::string FlattenedJws(const std::string& protectedB64, const std::string& payloadB64,
                         std::string_view sig) {
  return "{\"protected\":\"" + protectedB64 + "\",\"payload\":\"" + payloadB64 + "\",\"signature\":\"" +
         Base64UrlEncode(sig) + "\"}";
}

// Signs with the account key under a protected header made of alg, then the key
// member (jwk or kid), then the rest of the members as given.
Result<std::string> SignWithAccountKey(const PKey& key, std::string_view payload, std::string_view kid,
                                       const std::string& restOfHeader) {
  auto kind = KeyKindOf(key);
  if (!kind) return kind.error();
  std::string keyMember;
  // An empty kid puts the whole public key in the header; otherwise kid names the key. The header
  // carries one or the other, not both.
  if (kid.empty()) {
    auto jwk = JwkText(key);
    if (!jwk) return jwk.error();
    keyMember = "\"jwk\":" + *jwk;
  } else {
    keyMember = "\"kid\":" + JsonQuote(kid);
  }
  // restOfHeader brings its own leading comma, as both callers write it.
  std::string header =
      std::string("{\"alg\":\"") + JwsAlgorithm(*kind) + "\"," + keyMember + restOfHeader + "}";
  std::string protectedB64 = Base64UrlEncode(header);
  std::string payloadB64 = Base64UrlEncode(payload);
  // The signature covers the encoded strings, so FlattenedJws must get these same ones and not a
  // second encoding.
  auto sig = Sign(key, *kind, protectedB64 + "." + payloadB64);
  if (!sig) return sig.error();
  return FlattenedJws(protectedB64, payloadB64, *sig);
}

}  // namespace

Result<std::string> SignJws(const PKey& key, std::string_view payload, std::string_view nonce) {
  return SignWithAccountKey(key, payload, "", ",\"nonce\":" + JsonQuote(nonce));
}

Result<std::string> SignJwsForUrl(const PKey& key, std::string_view payload, std::string_view nonce,
                                  std::string_view url, std::string_view kid) {
  return SignWithAccountKey(key, payload, kid,
                            ",\"nonce\":" + JsonQuote(nonce) + ",\"url\":" + JsonQuote(url));
}

// The header has no nonce here. macKey is used as raw bytes, so a key held as base64url text has
// to be decoded first.
Result<std::string> SignHs256Jws(std::string_view macKey, std::string_view kid, std::string_view url,
                                 std::string_view payload) {
  // HMAC itself accepts an empty key, so it has to be turned away here.
  if (macKey.empty()) return Error("external account binding: empty HMAC key");
  std::string header = "{\"alg\":\"HS256\",\"kid\":" + JsonQuote(kid) + ",\"url\":" + JsonQuote(url) + "}";
  std::string protectedB64 = Base64UrlEncode(header);
  std::string payloadB64 = Base64UrlEncode(payload);
  std::string input = protectedB64 + "." + payloadB64;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), macKey.data(), static_cast<int>(macKey.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len) == nullptr)
    return Error("external account binding: " + OpenSslErrorText());
  return FlattenedJws(protectedB64, payloadB64, std::string_view(reinterpret_cast<const char*>(mac), len));
}

}  // namespace tolvex
