/*
 * Turns a private key and its chain into the PEM text of a cache entry and back. Encoding picks
 * SEC 1 or PKCS#1 by key type and appends one block per certificate. Decoding takes one block
 * after another off the text, reads the key, has ValidateChainAt judge the chain for the name, and
 * only then builds the record. Building it parses each issuer through a process-wide table guarded
 * by a mutex, so that records with the same issuer share one object; the encoders and decoders
 * themselves keep no state between calls.
 */
#include "certificates/entry_codec.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "certificates/cert_cache.h"
#include "certificates/served_certificate.h"
#include "certificates/validate_chain.h"

namespace tolvex {
namespace {

// ---- base64 (RFC 4648, standard alphabet, padded) ----

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(const Der& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kBase64Alphabet[(v >> shift) & 63];
  }
  std::size_t left = in.size() - i;
  if (left > 0) {
    // One or two bytes remain, placed at the top of the 24-bit group with zeros below. The single
    // byte 0x4d gives v = 0x4d0000, whose first two sextets are 19 and 16, hence "TQ==".
    std::uint32_t v = in[i] << 16;
    if (left == 2) v |= in[i + 1] << 8;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += left == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict decoding: length a multiple of 4, padding only at the end, no stray bits.
std::optional<Der> Base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  Der out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    // Padding is recognised in the last group only. Elsewhere "=" reaches Base64Value, which gives
    // -1 for it, and the whole input is refused; the same happens to "TQ=x", where the fourth
    // character is not "=".
    const bool last = i + 4 == in.size();
    int pad = 0;
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = k >= 4 - pad ? 0 : Base64Value(in[i + k]);
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // The bits that padding leaves unused must be zero, so that one byte string has one accepted
    // spelling: "TQ==" gives 0x4d0000 and passes, "TR==" gives 0x4d1000 and is refused.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// ---- PEM ----

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits off the first line (without its line feed and trailing blanks).
std::string_view TakeLine(std::string_view& data) {
  // Without a line feed lf is npos: substr then takes everything and data ends up empty, so a last
  // line that is not terminated still counts as a line.
  std::size_t lf = data.find('\n');
  std::string_view line = data.substr(0, lf);
  data.remove_prefix(lf == std::string_view::npos ? data.size() : lf + 1);
  while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  return line;
}

bool ValidLabel(std::string_view type) {
  for (char c : type) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// The block whose begin line starts data, or nullopt when what follows is no block.
std::optional<PemBlock> DecodeBlockAt(std::string_view data, std::string_view* rest) {
  std::string_view line = TakeLine(data);
  if (!line.starts_with(kBegin) || !line.ends_with(kDashes) || line.size() < kBegin.size() + kDashes.size()) {
    return std::nullopt;
  }
  std::string_view type = line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
  if (!ValidLabel(type)) return std::nullopt;
  // Encapsulated headers (RFC 1421) are not written by this system; others' are passed over.
  while (!data.empty()) {
    // The look ahead works on a copy, so the first line without a colon stays in data for the body
    // loop. Base64 has no colon, so no proper body line is mistaken for a header, and an empty
    // line after the headers adds nothing to the body.
    std::string_view probe = data;
    if (TakeLine(probe).find(':') == std::string_view::npos) break;
    data = probe;
  }
  std::string body;
  for (;;) {
    if (data.empty()) return std::nullopt;  // no end line
    std::string_view next = TakeLine(data);
    if (next.starts_with(kEnd)) {
      // The end line must repeat the begin line's type exactly; trailing blanks are gone already
      // through TakeLine.
      if (next.substr(kEnd.size()) != std::string(type) + std::string(kDashes)) return std::nullopt;
      break;
    }
    for (char c : next) {
      if (!IsBlank(c)) body += c;
    }
  }
  std::optional<Der> bytes = Base64Decode(body);
  if (!bytes) return std::nullopt;
  // Written on success only, so a failed attempt leaves the caller's view as it was and
  // DecodePemBlock can go on to a later begin line.
  if (rest != nullptr) *rest = data;
  return PemBlock{std::string(type), std::move(*bytes)};
}

// ---- DER writing, just enough for SEC 1 ----

void AppendTlv(Der& out, std::uint8_t tag, const Der& value) {
  out.push_back(tag);
  std::size_t n = value.size();
  // Lengths below 128 take one byte. Longer ones take a byte with the top bit set and the count of
  // length bytes, then the length in big-endian order: 300 becomes 82 01 2c.
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    Der len;
    for (; n > 0; n >>= 8) len.insert(len.begin(), static_cast<std::uint8_t>(n & 0xff));
    out.push_back(static_cast<std::uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), value.begin(), value.end());
}

// Whether der is exactly one DER SEQUENCE, with nothing after it.
bool IsOneSequence(const Der& der) {
  if (der.size() < 2 || der[0] != 0x30) return false;
  std::size_t len = der[1];
  std::size_t header = 2;
  if (len & 0x80) {
    std::size_t count = len & 0x7f;
    // A count of zero is the indefinite form, which DER forbids, and a count wider than size_t
    // would lose its upper bytes in the shifts below.
    if (count == 0 || count > sizeof(std::size_t) || der.size() < 2 + count) return false;
    len = 0;
    for (std::size_t i = 0; i < count; ++i) len = (len << 8) | der[2 + i];
    header += count;
  }
  // The checks above ensure that der holds the whole header, so the subtraction cannot wrap,
  // whereas header + len could overflow for a huge stated length. For 30 82 01 2c the header is 4
  // and der must have 304 bytes.
  return der.size() - header == len;
}

using BignumPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

// bn stays null when the key lacks the component, so callers test the pointer. The deleter wipes
// the number, as it may be the private scalar.
BignumPtr GetBn(const EVP_PKEY* key, const char* param) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, param, &bn);
  return BignumPtr(bn, BN_clear_free);
}

// Writes a fixed-width big-endian integer; false when it does not fit.
bool PadTo(const BIGNUM* bn, std::size_t width, Der& out) {
  out.assign(width, 0);
  // BN_bn2binpad fills from the right and keeps leading zeros: a 31-byte value at width 32 starts
  // with 0x00. It returns -1 when the number needs more room.
  return BN_bn2binpad(bn, out.data(), static_cast<int>(width)) == static_cast<int>(width);
}

// RFC 5915 ECPrivateKey: version 1, the scalar padded to the order's length, the named
// curve, and the public key as an uncompressed point. Written from the key's components
// so that it does not depend on how the key was read (compressed point, no parameters).
Result<Der> EncodeSec1(const EVP_PKEY* key) {
  char group[80];
  std::size_t groupLen = 0;
  if (!EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLen)) {
    ERR_clear_error();
    return Error("EC key without a named curve");
  }
  int nid = OBJ_txt2nid(group);
  // The group may carry an object name such as prime256v1, which the first lookup knows, or a NIST
  // name such as P-256, which needs this second one.
  if (nid == NID_undef) nid = EC_curve_nist2nid(group);
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> ecGroup(EC_GROUP_new_by_curve_name(nid), EC_GROUP_free);
  const ASN1_OBJECT* oid = OBJ_nid2obj(nid);
  if (!ecGroup || oid == nullptr) {
    ERR_clear_error();
    return Error(std::string("EC key on unknown curve ") + group);
  }
  // The scalar is bounded by the group order and the coordinates by the field, and the two widths
  // can differ: secp160r1 has a 161-bit order and a 160-bit field, giving 21 and 20 bytes. P-256
  // gives 32 for both.
  const std::size_t orderLen = (static_cast<std::size_t>(EC_GROUP_order_bits(ecGroup.get())) + 7) / 8;
  const std::size_t fieldLen = (static_cast<std::size_t>(EC_GROUP_get_degree(ecGroup.get())) + 7) / 8;

  BignumPtr priv = GetBn(key, OSSL_PKEY_PARAM_PRIV_KEY);
  BignumPtr x = GetBn(key, OSSL_PKEY_PARAM_EC_PUB_X);
  BignumPtr y = GetBn(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  Der scalar, xBytes, yBytes;
  if (!priv || !x || !y || !PadTo(priv.get(), orderLen, scalar) || !PadTo(x.get(), fieldLen, xBytes) ||
      !PadTo(y.get(), fieldLen, yBytes)) {
    ERR_clear_error();
    // The scalar may have been written before a coordinate failed, so it is wiped on this path
    // too.
    OPENSSL_cleanse(scalar.data(), scalar.size());
    return Error("EC key without its private or public part");
  }

  // The first call only measures; the second writes and advances p, which is why p is a separate
  // pointer.
  int oidLen = i2d_ASN1_OBJECT(oid, nullptr);
  Der oidDer(static_cast<std::size_t>(oidLen > 0 ? oidLen : 0));
  unsigned char* p = oidDer.data();
  if (oidLen <= 0 || i2d_ASN1_OBJECT(oid, &p) != oidLen) {
    OPENSSL_cleanse(scalar.data(), scalar.size());
    return Error("encode curve identifier: " + OpenSslErrorText());
  }
  Der point{0x00, 0x04};  // no unused bits; uncompressed point
  point.insert(point.end(), xBytes.begin(), xBytes.end());
  point.insert(point.end(), yBytes.begin(), yBytes.end());

  Der body;
  // The order of the fields is fixed by the structure: version, scalar as an octet string, curve
  // under tag [0], public point as a bit string under tag [1]. For P-256 they take 3 + 34 + 12 +
  // 70 = 119 bytes, so the finished key has 121.
  AppendTlv(body, 0x02, Der{0x01});  // version 1
  AppendTlv(body, 0x04, scalar);
  AppendTlv(body, 0xa0, oidDer);
  Der bitString;
  AppendTlv(bitString, 0x03, point);
  AppendTlv(body, 0xa1, bitString);
  Der out;
  AppendTlv(out, 0x30, body);
  OPENSSL_cleanse(scalar.data(), scalar.size());
  OPENSSL_cleanse(body.data(), body.size());
  return out;
}

// PKCS#1 RSAPrivateKey.
Result<Der> EncodePkcs1(EVP_PKEY* key) {
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr),
      OSSL_ENCODER_CTX_free);
  // Because data starts null, the encoder allocates the buffer. It holds the private key, so it is
  // wiped as it is freed once copied.
  unsigned char* data = nullptr;
  std::size_t len = 0;
  if (!ctx || !OSSL_ENCODER_to_data(ctx.get(), &data, &len)) {
    return Error("encode RSA key: " + OpenSslErrorText());
  }
  Der out(data, data + len);
  OPENSSL_clear_free(data, len);
  return out;
}

// One DER private-key structure, which must span the whole input.
Result<PKey> DecodeKeyAs(const Der& der, const char* structure, const char* keyType) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", structure, keyType, EVP_PKEY_KEYPAIR, nullptr, nullptr),
      OSSL_DECODER_CTX_free);
  // The decoder moves p and lowers len, but what is left is not looked at here: DecodePrivateKey
  // has already made sure with IsOneSequence that der is a single structure.
  const unsigned char* p = der.data();
  std::size_t len = der.size();
  bool ok = ctx && OSSL_DECODER_from_data(ctx.get(), &p, &len) && raw != nullptr;
  // Adopted before ok is judged, so that a key set by a decode that then failed is freed as well.
  PKey key = raw != nullptr ? AdoptPKey(raw) : nullptr;
  // A failed attempt is normal while DecodePrivateKey goes through the formats. Its errors must
  // not stay in the thread's queue, where a later OpenSslErrorText would report them for something
  // else.
  ERR_clear_error();
  if (!ok) return Error("no key");
  return key;
}

Error UnknownKeyType() { return Error("unknown key type: neither ECDSA nor RSA"); }

}  // namespace

std::string EncodePemBlock(std::string_view type, const Der& bytes) {
  std::string b64 = Base64Encode(bytes);
  std::string out;
  // The fixed text is 32 characters and a short last line may add one more line feed, so 40 covers
  // both and out does not reallocate while a key's text is being appended.
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out.append(kBegin).append(type).append(kDashes).append("\n");
  for (std::size_t i = 0; i < b64.size(); i += 64) out.append(b64, i, 64).append("\n");
  out.append(kEnd).append(type).append(kDashes).append("\n");
  OPENSSL_cleanse(b64.data(), b64.size());
  return out;
}

std::optional<PemBlock> DecodePemBlock(std::string_view data, std::string_view* rest) {
  // A begin line starts the data or follows a line feed; text before it is passed
  // over, and so is a begin line whose block turns out to be malformed.
  std::size_t at = data.starts_with(kBegin) ? 0 : data.find(std::string("\n").append(kBegin));
  while (at != std::string_view::npos) {
    if (data[at] == '\n') ++at;
    if (auto block = DecodeBlockAt(data.substr(at), rest)) return block;
    // The search resumes at the failed begin line, not behind its block, so a good block that
    // starts inside a truncated one is still found. data[at] is a dash by now, so the next match
    // lies further on and the loop ends.
    at = data.find(std::string("\n").append(kBegin), at);
  }
  return std::nullopt;
}

Result<PKey> DecodePrivateKey(const Der& der) {
  if (!IsOneSequence(der)) return Error("cannot decode private key: not one DER structure");
  if (auto rsa = DecodeKeyAs(der, "type-specific", "RSA")) return rsa;
  if (auto pkcs8 = DecodeKeyAs(der, "PrivateKeyInfo", nullptr)) {
    int id = EVP_PKEY_get_base_id(pkcs8->get());
    // PKCS#8 names its own algorithm and the decoder was given no key type, so other kinds, such
    // as Ed25519, can get this far and are turned away here.
    if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC) return Error("unknown key type inside PKCS#8");
    return pkcs8;
  }
  if (auto ec = DecodeKeyAs(der, "type-specific", "EC")) return ec;
  return Error("cannot decode private key");
}

Result<std::string> EncodeEntry(const PKey& key, const std::vector<Der>& chain) {
  // A null key maps to EVP_PKEY_NONE and so ends in the same error as an unsupported type.
  const int id = key ? EVP_PKEY_get_base_id(key.get()) : EVP_PKEY_NONE;
  if (id != EVP_PKEY_EC && id != EVP_PKEY_RSA) return UnknownKeyType();
  const bool ec = id == EVP_PKEY_EC;
  Result<Der> keyDer = ec ? EncodeSec1(key.get()) : EncodePkcs1(key.get());
  if (!keyDer) return keyDer.error();
  std::string out = EncodePemBlock(ec ? "EC PRIVATE KEY" : "RSA PRIVATE KEY", *keyDer);
  OPENSSL_cleanse(keyDer->data(), keyDer->size());
  for (const Der& cert : chain) out += EncodePemBlock("CERTIFICATE", cert);
  return out;
}

Result<ServedCertificatePtr> DecodeEntryAt(std::string_view data, const std::string& name,
                                           std::chrono::system_clock::time_point now) {
  std::string_view rest;
  std::optional<PemBlock> keyBlock = DecodePemBlock(data, &rest);
  // The label only has to contain PRIVATE; which format the key has is found from its bytes by
  // DecodePrivateKey.
  if (!keyBlock || keyBlock->type.find("PRIVATE") == std::string::npos) return errNoEntry();
  Result<PKey> key = DecodePrivateKey(keyBlock->bytes);
  // Wiped before the result is looked at, so the bytes go whether or not the key could be read.
  OPENSSL_cleanse(keyBlock->bytes.data(), keyBlock->bytes.size());
  if (!key) return key.error();
  std::vector<Der> chain;
  while (!rest.empty()) {
    // rest is passed by value and also written to, which works because DecodePemBlock sets it only
    // after a block is complete. Text between blocks is passed over, but the entry must end with
    // its last block's end line.
    std::optional<PemBlock> block = DecodePemBlock(rest, &rest);
    if (!block) return errNoEntry();  // stray data after the last block
    chain.push_back(std::move(block->bytes));
  }
  Result<X509Ptr> leaf = ValidateChainAt(name, chain, *key, now);
  if (!leaf) return errNoEntry();
  Result<ServedCertificatePtr> served = MakeServedCertificate(std::move(chain), *key, *leaf);
  if (!served) return errNoEntry();
  return served;
}

Result<ServedCertificatePtr> DecodeEntry(std::string_view data, const std::string& name) {
  return DecodeEntryAt(data, name, std::chrono::system_clock::now());
}

namespace {

// The issuers of the chains held, parsed once and shared by every chain that has the
// same one (all the certificates of one authority's intermediate): by DER, held as long
// as one chain holds them.
class SharedIssuers {
 public:
  // The lock is not held while parsing, so a slow parse does not stop other threads. Two threads
  // may therefore parse the same issuer at once; the second look under the lock makes both return
  // one object.
  Result<X509Ptr> Parsed(const Der& der) {
    std::string key(der.begin(), der.end());
    {
      std::lock_guard lock(mu_);
      auto it = issuers_.find(key);
      if (it != issuers_.end()) {
        // An entry whose last holder is gone yields null here; the issuer is then parsed again and
        // its slot refilled below.
        if (X509Ptr held = it->second.lock()) return held;
      }
    }
    Result<X509Ptr> parsed = ParseCertificate(der);
    if (!parsed) return parsed;
    std::lock_guard lock(mu_);
    // Issuers no chain holds any more go when the table has doubled since the last sweep.
    if (issuers_.size() >= sweepAt_) {
      std::erase_if(issuers_, [](const auto& item) { return item.second.expired(); });
      // With 5 live issuers left the next sweep comes at 16 entries, with 40 at 80, so insertions
      // in between do not each pay for a walk over the table.
      sweepAt_ = std::max<std::size_t>(16, 2 * issuers_.size());
    }
    // Taken after the sweep, which could otherwise erase the very element that slot refers to. A
    // new key starts with an empty weak pointer, so the lock below gives null.
    std::weak_ptr<X509>& slot = issuers_[std::move(key)];
    if (X509Ptr other = slot.lock()) return other;  // another thread parsed it meanwhile
    slot = *parsed;
    return parsed;
  }

 private:
  // Guards issuers_ and sweepAt_.
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<X509>> issuers_;
  std::size_t sweepAt_ = 16;
};

SharedIssuers& Issuers() {
  static SharedIssuers* issuers = new SharedIssuers;  // used until the process ends
  return *issuers;
}

}  // namespace

std::vector<Der> ServedCertificate::chain() const {
  std::vector<Der> der;
  der.reserve(certs.size());
  // A certificate that cannot be encoded leaves an empty element, so positions still agree with
  // certs.
  for (const X509Ptr& cert : certs) der.push_back(EncodeCertificate(cert.get()));
  return der;
}

Result<ServedCertificatePtr> MakeServedCertificate(std::vector<Der> chain, PKey key, X509Ptr leaf) {
  auto served = std::make_shared<ServedCertificate>();
  served->certs.reserve(chain.size());
  for (std::size_t i = 0; i < chain.size(); ++i) {
    // The leaf is parsed already when it is given; an issuer is shared.
    Result<X509Ptr> cert = i == 0 && leaf ? Result<X509Ptr>(leaf) : i == 0 ? ParseCertificate(chain[0])
                                                                            : Issuers().Parsed(chain[i]);
    if (!cert) return cert.error();
    served->certs.push_back(*cert);
  }
  served->privateKey = std::move(key);
  // Moved only now, since the loop still reads leaf. When none was given the field stays null
  // although certs[0] holds the parsed certificate.
  served->leaf = std::move(leaf);
  return ServedCertificatePtr(std::move(served));
}

}  // namespace tolvex
