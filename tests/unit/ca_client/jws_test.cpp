/*
 * Checks the unpadded base64url codec, the JWK text and thumbprint of a key, and the flattened JWS
 * that builds on them. JWK texts are compared byte for byte because the thumbprint is a hash over
 * those exact characters. ECDSA signatures differ from run to run, so they are not compared with
 * stored values: DecodeJws takes the body apart and VerifyJws has OpenSSL check the signature over
 * the encoded parts.
 */
#include "ca_client/detail/jws.h"

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>

#include "ca_client/fakes.h"
#include "ca_client/test_keys.h"

namespace tolvex {
namespace {

using testing::DecodeJws;

// The lengths cover each remainder of three: one spare byte gives two characters, two give three,
// a full group gives four. The last case reaches both characters that differ from plain base64:
// the bits of fb ff fall into 62, 63 and 60, hence "-_8".
TEST(Base64Url, EncodesWithoutPaddingAndDecodesBack) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""},        {"f", "Zg"},        {"fo", "Zm8"},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.text);
    EXPECT_EQ(*Base64UrlDecode(c.text), c.bytes);
  }
  // Decoding is strict: padding, a lone character (six bits, less than a byte) and the "+" of the
  // plain alphabet are errors.
  EXPECT_FALSE(Base64UrlDecode("Zm9v=").ok());
  EXPECT_FALSE(Base64UrlDecode("Z").ok());
  EXPECT_FALSE(Base64UrlDecode("Zm+v").ok());
}

TEST(Jwk, RsaExampleOfRfc7638) {
  const std::string n =
      "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_"
      "BJECPebWKRXjBZCiFV4n3"
      "oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_"
      "FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZ"
      "Hzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-"
      "csFCur-kE"
      "gU8awapJzKnqDKgw";
  PKey key = testing::RsaPublicKey(n, "AQAB");
  ASSERT_TRUE(key);
  EXPECT_EQ(*JwkText(key), "{\"e\":\"AQAB\",\"kty\":\"RSA\",\"n\":\"" + n + "\"}");
  EXPECT_EQ(*KeyThumbprint(key), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(Jwk, P256KeyIsByteExact) {
  PKey key = testing::P256FromScalar(testing::kP256D);
  ASSERT_TRUE(key);
  std::string jwk = *JwkText(key);
  EXPECT_EQ(jwk, std::string("{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"") + testing::kP256X + "\",\"y\":\"" +
                     testing::kP256Y + "\"}");
  // 31 characters before x, 43 for x, 7 between, 43 for y and 2 at the end.
  EXPECT_EQ(jwk.size(), 126u);
  EXPECT_EQ(*KeyThumbprint(key), testing::kP256Thumbprint);
}

// A coordinate cut to 31 bytes would encode to 42 characters and change the thumbprint. All 5000
// tries miss a zero byte about three times in a billion runs, so reaching FAIL is hardly ever
// chance.
TEST(Jwk, CoordinateWithLeadingZeroByteKeepsItsFullWidth) {
  // One key in 256 has a zero first byte of x; find one.
  for (int i = 0; i < 5000; ++i) {
    PKey key = testing::EcKey("P-256");
    std::string jwk = *JwkText(key);
    auto json = nlohmann::json::parse(jwk);
    std::string x = *Base64UrlDecode(json["x"].get<std::string>());
    if (x[0] != '\0') continue;
    EXPECT_EQ(json["x"].get<std::string>().size(), 43u);
    EXPECT_EQ(x.size(), 32u);
    EXPECT_EQ(jwk.size(), 126u);
    return;
  }
  FAIL() << "no key with a leading zero coordinate byte found";
}

TEST(Jwk, CurvesAndAlgorithms) {
  struct Case {
    PKey key;
    const char* crv;
    const char* alg;
    // Coordinates are padded to the field size: 32 bytes give 43 characters, 48 give 64, and 521
    // bits need 66 bytes, which give 88.
    std::size_t coordinateChars;
  } cases[] = {{testing::EcKey("P-256"), "P-256", "ES256", 43},
               {testing::EcKey("P-384"), "P-384", "ES384", 64},
               {testing::EcKey("P-521"), "P-521", "ES512", 88}};
  for (const auto& c : cases) {
    auto json = nlohmann::json::parse(*JwkText(c.key));
    EXPECT_EQ(json["crv"], c.crv);
    EXPECT_EQ(json["x"].get<std::string>().size(), c.coordinateChars);
    EXPECT_EQ(json["y"].get<std::string>().size(), c.coordinateChars);
    EXPECT_STREQ(JwsAlgorithm(*KeyKindOf(c.key)), c.alg);
  }
  EXPECT_STREQ(JwsAlgorithm(*KeyKindOf(testing::RsaKey())), "RS256");
}

TEST(Jwk, OtherKeysAreUnsupported) {
  PKey k256 = testing::EcKey("secp256k1");
  PKey ed = AdoptPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  for (const PKey& key : {k256, ed}) {
    // Keeps a failed key generation from passing for a refused key kind.
    ASSERT_TRUE(key);
    EXPECT_EQ(JwkText(key).error(), errUnsupportedKey());
    EXPECT_EQ(SignJws(key, "{}", "n").error(), errUnsupportedKey());
  }
}

// Verifies a JWS signature with OpenSSL: r||s turned back into DER for ECDSA.
bool VerifyJws(const PKey& key, const testing::DecodedJws& jws) {
  // The signature covers the two base64url texts joined by a dot, not the decoded JSON.
  std::string signingInput = jws.protectedB64 + "." + jws.payloadB64;
  std::string sig = jws.signature;
  KeyKind kind = *KeyKindOf(key);
  if (kind != KeyKind::kRsa) {
    // r and s are padded to equal width, so the middle separates them: 64 bytes for P-256 are two
    // of 32.
    std::size_t half = sig.size() / 2;
    ECDSA_SIG* ec = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both numbers; ECDSA_SIG_free releases them.
    ECDSA_SIG_set0(
        ec, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), static_cast<int>(half), nullptr),
        BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data() + half), static_cast<int>(half),
                  nullptr));
    // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which OPENSSL_free returns after the
    // copy.
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(ec, &der);
    sig.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    ECDSA_SIG_free(ec);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, JwsDigest(kind), nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

TEST(Jws, FlattenedSerializationWithCompactMembersInOrder) {
  PKey key = testing::P256FromScalar(testing::kP256D);
  std::string body = *SignJws(key, "{\"resource\":\"new-reg\"}", "nonce-1");
  ASSERT_EQ(body.rfind("{\"protected\":\"", 0), 0u);
  EXPECT_NE(body.find("\",\"payload\":\""), std::string::npos);
  EXPECT_NE(body.find("\",\"signature\":\""), std::string::npos);
  EXPECT_EQ(body.find(' '), std::string::npos);
  auto jws = DecodeJws(body);
  std::string header = *Base64UrlDecode(jws.protectedB64);
  EXPECT_EQ(header, "{\"alg\":\"ES256\",\"jwk\":" + *JwkText(key) + ",\"nonce\":\"nonce-1\"}");
  EXPECT_EQ(jws.payloadText, "{\"resource\":\"new-reg\"}");
  EXPECT_EQ(jws.signature.size(), 64u);
  // 64 bytes are 512 bits, which take 86 characters of six bits.
  EXPECT_EQ(nlohmann::json::parse(body)["signature"].get<std::string>().size(), 86u);
  EXPECT_TRUE(VerifyJws(key, jws));
}

TEST(Jws, SignaturesVerifyForEveryKeyKind) {
  struct Case {
    PKey key;
    // Twice the coordinate width for ECDSA (2 * 48, 2 * 66), the modulus width for RSA.
    std::size_t sigBytes;
  } cases[] = {{testing::EcKey("P-384"), 96}, {testing::EcKey("P-521"), 132}, {testing::RsaKey(), 256}};
  for (const auto& c : cases) {
    auto jws = DecodeJws(*SignJws(c.key, "{\"a\":1}", "n"));
    EXPECT_EQ(jws.signature.size(), c.sigBytes);
    EXPECT_EQ(jws.header["alg"], JwsAlgorithm(*KeyKindOf(c.key)));
    EXPECT_TRUE(VerifyJws(c.key, jws));
  }
}

// Without escapes, the quote, the backslash and the control character would make the protected
// header invalid JSON.
TEST(Jws, NonceIsQuotedAsAJsonString) {
  PKey key = testing::EcKey("P-256");
  auto jws = DecodeJws(*SignJws(key, "{}", "a\"b\\c\x01"));
  EXPECT_EQ(jws.header["nonce"], "a\"b\\c\x01");
}

}  // namespace
}  // namespace tolvex
