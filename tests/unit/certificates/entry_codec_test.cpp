// PEM blocks, private-key encodings and whole cache entries.

#include "certificates/entry_codec.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "certificates/cert_cache.h"
#include "certificates/served_certificate.h"
#include "certificates/test_certs.h"

namespace tolvex {
namespace {

using testing::KeyDer;
using testing::MakeLeaf;
using testing::NewEcKey;
using testing::NewRsaKey;
using testing::SameKey;

constexpr char kName[] = "www.example.com";

// ---- a small DER reader for checking the exact structures we write ----

struct Tlv {
  std::uint8_t tag;
  Der value;
};

std::vector<Tlv> ReadTlvs(const Der& der) {
  std::vector<Tlv> out;
  std::size_t i = 0;
  while (i < der.size()) {
    std::uint8_t tag = der.at(i++);
    std::size_t len = der.at(i++);
    if (len & 0x80) {
      std::size_t count = len & 0x7f;
      len = 0;
      for (std::size_t k = 0; k < count; ++k) len = (len << 8) | der.at(i++);
    }
    EXPECT_LE(i + len, der.size());
    out.push_back({tag, Der(der.begin() + static_cast<long>(i), der.begin() + static_cast<long>(i + len))});
    i += len;
  }
  return out;
}

Der KeyBlockBytes(const std::string& entry) {
  std::optional<PemBlock> block = DecodePemBlock(entry);
  EXPECT_TRUE(block.has_value());
  return block ? block->bytes : Der{};
}

std::string Entry(const PKey& key, const std::vector<Der>& chain) {
  Result<std::string> e = EncodeEntry(key, chain);
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().text());
  return e.ok() ? *e : "";
}

TEST(PemBlock, EncodesLinesOf64EndingInLineFeeds) {
  Der bytes(100);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  std::string pem = EncodePemBlock("TEST BLOCK", bytes);
  // 100 bytes are 136 base64 characters: lines of 64, 64 and 8.
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < pem.size()) {
    std::size_t lf = pem.find('\n', at);
    ASSERT_NE(lf, std::string::npos) << "every line ends with a line feed";
    lines.push_back(pem.substr(at, lf - at));
    at = lf + 1;
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "-----BEGIN TEST BLOCK-----");
  EXPECT_EQ(lines[1].size(), 64u);
  EXPECT_EQ(lines[2].size(), 64u);
  EXPECT_EQ(lines[3].size(), 8u);
  EXPECT_EQ(lines[4], "-----END TEST BLOCK-----");
  std::string expected(137, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), bytes.data(),
                  static_cast<int>(bytes.size()));
  expected.resize(136);
  EXPECT_EQ(lines[1] + lines[2] + lines[3], expected);

  std::string_view rest = "unset";
  std::optional<PemBlock> back = DecodePemBlock(pem, &rest);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, "TEST BLOCK");
  EXPECT_EQ(back->bytes, bytes);
  EXPECT_TRUE(rest.empty());
}

TEST(PemBlock, DecodesPaddingVariantsAndEmptyBodies) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 47u, 48u, 49u}) {
    Der bytes(n, 0xa5);
    std::optional<PemBlock> back = DecodePemBlock(EncodePemBlock("X", bytes));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(back->bytes, bytes) << n;
  }
}

TEST(PemBlock, DecoderCases) {
  const std::string good = EncodePemBlock("CERTIFICATE", Der{1, 2, 3, 4, 5});
  struct Case {
    const char* what;
    std::string data;
    bool found;
    std::string rest;
  };
  const Case cases[] = {
      {"text before the begin line is passed over", "some words\nmore\n" + good + "tail", true, "tail"},
      {"a begin line must start a line",
       "x-----BEGIN CERTIFICATE-----\nAQIDBAU=\n-----END CERTIFICATE-----\n", false, ""},
      {"CRLF line ends", "-----BEGIN CERTIFICATE-----\r\nAQID\r\nBAU=\r\n-----END CERTIFICATE-----\r\nnext",
       true, "next"},
      {"end line of another type", "-----BEGIN CERTIFICATE-----\nAQIDBAU=\n-----END KEY-----\n", false, ""},
      {"missing end line", "-----BEGIN CERTIFICATE-----\nAQIDBAU=\n", false, ""},
      {"invalid base64", "-----BEGIN CERTIFICATE-----\nAQI*BAU=\n-----END CERTIFICATE-----\n", false, ""},
      {"base64 without padding", "-----BEGIN CERTIFICATE-----\nAQIDBAU\n-----END CERTIFICATE-----\n", false,
       ""},
      {"a broken block is passed over for the next one",
       "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" + good, true, ""},
      {"end line without a final line feed", good.substr(0, good.size() - 1), true, ""},
      {"nothing at all", "", false, ""},
      {"a lone line feed", "\n", false, ""},
  };
  for (const Case& c : cases) {
    std::string_view rest = "unchanged";
    std::optional<PemBlock> block = DecodePemBlock(c.data, &rest);
    EXPECT_EQ(block.has_value(), c.found) << c.what;
    if (block && c.found) {
      EXPECT_EQ(block->type, "CERTIFICATE") << c.what;
      EXPECT_EQ(block->bytes, (Der{1, 2, 3, 4, 5})) << c.what;
      EXPECT_EQ(rest, c.rest) << c.what;
    }
  }
}

TEST(EncodeEntry, EcKeyIsSec1WithPaddedScalarNamedCurveAndUncompressedPoint) {
  // Find a key whose scalar has a leading zero byte, so that padding shows.
  PKey key;
  for (int i = 0; i < 5000 && !key; ++i) {
    PKey k = NewEcKey();
    BIGNUM* d = nullptr;
    ASSERT_TRUE(EVP_PKEY_get_bn_param(k.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d));
    if (BN_num_bytes(d) < 32) key = k;
    BN_clear_free(d);
  }
  ASSERT_TRUE(key) << "no short scalar drawn";
  std::string entry = Entry(key, {});
  ASSERT_TRUE(entry.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  Der der = KeyBlockBytes(entry);

  std::vector<Tlv> outer = ReadTlvs(der);
  ASSERT_EQ(outer.size(), 1u);
  EXPECT_EQ(outer[0].tag, 0x30);
  std::vector<Tlv> fields = ReadTlvs(outer[0].value);
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0].tag, 0x02);
  EXPECT_EQ(fields[0].value, Der{1});
  EXPECT_EQ(fields[1].tag, 0x04);
  ASSERT_EQ(fields[1].value.size(), 32u);
  EXPECT_EQ(fields[1].value[0], 0);
  EXPECT_EQ(fields[2].tag, 0xa0);
  EXPECT_EQ(fields[2].value, (Der{0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}));
  EXPECT_EQ(fields[3].tag, 0xa1);
  std::vector<Tlv> bits = ReadTlvs(fields[3].value);
  ASSERT_EQ(bits.size(), 1u);
  EXPECT_EQ(bits[0].tag, 0x03);
  ASSERT_EQ(bits[0].value.size(), 66u);
  EXPECT_EQ(bits[0].value[0], 0);     // no unused bits
  EXPECT_EQ(bits[0].value[1], 0x04);  // uncompressed

  Result<PKey> back = DecodePrivateKey(der);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(SameKey(*back, key));
}

TEST(EncodeEntry, OtherCurvesPadToTheirOwnLengths) {
  for (auto [curve, length] : {std::pair{"P-384", 48u}, std::pair{"P-521", 66u}}) {
    PKey key = NewEcKey(curve);
    Der der = KeyBlockBytes(Entry(key, {}));
    std::vector<Tlv> fields = ReadTlvs(ReadTlvs(der).at(0).value);
    ASSERT_EQ(fields.size(), 4u) << curve;
    EXPECT_EQ(fields[1].value.size(), length) << curve;
    EXPECT_EQ(ReadTlvs(fields[3].value).at(0).value.size(), 2 + 2 * length) << curve;
    Result<PKey> back = DecodePrivateKey(der);
    ASSERT_TRUE(back.ok()) << curve;
    EXPECT_TRUE(SameKey(*back, key)) << curve;
  }
}

TEST(EncodeEntry, Sec1KeyReadWithoutItsPublicKeyIsWrittenWithIt) {
  PKey key = NewEcKey();
  std::vector<Tlv> fields = ReadTlvs(ReadTlvs(KeyDer(key, "type-specific")).at(0).value);
  ASSERT_EQ(fields.size(), 4u);
  Der body;
  for (int i = 0; i < 3; ++i) {
    body.push_back(fields[i].tag);
    body.push_back(static_cast<std::uint8_t>(fields[i].value.size()));
    body.insert(body.end(), fields[i].value.begin(), fields[i].value.end());
  }
  Der shortDer;
  shortDer.reserve(2 + body.size());
  shortDer.push_back(0x30);
  shortDer.push_back(static_cast<std::uint8_t>(body.size()));
  shortDer.insert(shortDer.end(), body.begin(), body.end());
  Result<PKey> read = DecodePrivateKey(shortDer);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_TRUE(SameKey(*read, key));
  EXPECT_EQ(KeyBlockBytes(Entry(*read, {})), KeyDer(key, "type-specific"));
}

TEST(EncodeEntry, RsaKeyIsPkcs1) {
  PKey key = NewRsaKey();
  std::string entry = Entry(key, {});
  ASSERT_TRUE(entry.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  std::vector<Tlv> outer = ReadTlvs(KeyBlockBytes(entry));
  ASSERT_EQ(outer.size(), 1u);
  std::vector<Tlv> fields = ReadTlvs(outer[0].value);
  ASSERT_EQ(fields.size(), 9u);  // version, n, e, d, p, q, dp, dq, qinv
  for (const Tlv& f : fields) EXPECT_EQ(f.tag, 0x02);
  EXPECT_EQ(fields[0].value, Der{0});
}

TEST(EncodeEntry, RefusesOtherKeyTypes) {
  Result<std::string> e = EncodeEntry(testing::NewEd25519Key(), {});
  EXPECT_FALSE(e.ok());
  EXPECT_FALSE(EncodeEntry(nullptr, {}).ok());
}

TEST(DecodePrivateKey, AcceptsPkcs1Pkcs8AndSec1) {
  struct Case {
    const char* what;
    PKey key;
    const char* structure;
  };
  const Case cases[] = {
      {"PKCS#1 RSA", NewRsaKey(), "type-specific"},
      {"PKCS#8 RSA", NewRsaKey(), "PrivateKeyInfo"},
      {"PKCS#8 P-256", NewEcKey(), "PrivateKeyInfo"},
      {"SEC 1 P-256", NewEcKey(), "type-specific"},
      {"SEC 1 P-384", NewEcKey("P-384"), "type-specific"},
      {"SEC 1 P-521", NewEcKey("P-521"), "type-specific"},
  };
  for (const Case& c : cases) {
    Result<PKey> key = DecodePrivateKey(KeyDer(c.key, c.structure));
    ASSERT_TRUE(key.ok()) << c.what << ": " << key.error().text();
    EXPECT_TRUE(SameKey(*key, c.key)) << c.what;
  }
}

TEST(DecodePrivateKey, RefusesOtherKeysAndBrokenBytes) {
  Der withTrailer = KeyDer(NewEcKey(), "type-specific");
  withTrailer.push_back(0);
  Der whole = KeyDer(NewEcKey(), "type-specific");
  Der truncated(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
  const std::pair<const char*, Der> cases[] = {
      {"PKCS#8 Ed25519", KeyDer(testing::NewEd25519Key(), "PrivateKeyInfo")},
      {"trailing byte", withTrailer},
      {"truncated", truncated},
      {"junk", Der{0x30, 0x03, 0x02, 0x01, 0x05}},
      {"empty", Der{}},
  };
  for (const auto& [what, der] : cases) EXPECT_FALSE(DecodePrivateKey(der).ok()) << what;
  // A PKCS#8 key of another type is refused as such, without trying SEC 1.
  Result<PKey> ed = DecodePrivateKey(cases[0].second);
  EXPECT_NE(ed.error().text().find("PKCS#8"), std::string::npos) << ed.error().text();
}

TEST(DecodeEntry, RoundTripGivesTheSameChainAndKey) {
  for (PKey key : {NewEcKey(), NewRsaKey()}) {
    PKey issuerKey = NewEcKey();
    testing::CertSpec leafSpec;
    leafSpec.dnsNames = {kName};
    leafSpec.signer = issuerKey;
    testing::CertSpec issuerSpec;
    issuerSpec.commonName = "Test Issuer";
    std::vector<Der> chain = {testing::MakeCert(key, leafSpec), testing::MakeCert(issuerKey, issuerSpec)};

    Result<ServedCertificatePtr> served = DecodeEntry(Entry(key, chain), kName);
    ASSERT_TRUE(served.ok()) << served.error().text();
    EXPECT_EQ((*served)->chain(), chain);
    EXPECT_TRUE(SameKey((*served)->privateKey, key));
    ASSERT_TRUE((*served)->leaf);
    EXPECT_EQ(X509_cmp((*served)->leaf.get(), (*served)->certs.at(0).get()), 0);
    EXPECT_EQ((*served)->certs.size(), 2u);
  }
}

TEST(DecodeEntry, UsableAndUnusableEntries) {
  PKey key = NewEcKey();
  Der leaf = MakeLeaf(key, kName);
  const std::string keyBlock = EncodePemBlock("EC PRIVATE KEY", KeyDer(key, "type-specific"));
  const std::string certBlock = EncodePemBlock("CERTIFICATE", leaf);
  const std::string good = keyBlock + certBlock;
  enum Outcome { kUsable, kNoEntry, kKeyError };
  struct Case {
    const char* what;
    std::string data;
    Outcome outcome;
  };
  const Case cases[] = {
      {"as written", good, kUsable},
      {"one more line feed at the end", good + "\n", kNoEntry},
      {"a stray word at the end", good + "x", kNoEntry},
      {"certificate block first", certBlock + keyBlock, kNoEntry},
      {"no block at all", "hello\n", kNoEntry},
      {"empty", "", kNoEntry},
      {"key only, no chain", keyBlock, kNoEntry},
      {"junk key bytes", EncodePemBlock("EC PRIVATE KEY", Der{0x30, 0x03, 0x02, 0x01, 0x01}) + certBlock,
       kKeyError},
      {"PKCS#8 EC key", EncodePemBlock("PRIVATE KEY", KeyDer(key, "PrivateKeyInfo")) + certBlock, kUsable},
      {"chain element of another block type", keyBlock + EncodePemBlock("SOMETHING ELSE", leaf), kUsable},
      {"text between blocks is passed over", keyBlock + "comment\n" + certBlock, kUsable},
      {"text before the key block is passed over", "comment\n" + good, kUsable},
      {"unterminated certificate block", keyBlock + certBlock.substr(0, certBlock.size() - 30), kNoEntry},
      {"leaf for another name", keyBlock + EncodePemBlock("CERTIFICATE", MakeLeaf(key, "other.example.com")),
       kNoEntry},
      {"leaf of another key", keyBlock + EncodePemBlock("CERTIFICATE", MakeLeaf(NewEcKey(), kName)),
       kNoEntry},
      {"expired leaf",
       keyBlock + EncodePemBlock("CERTIFICATE", MakeLeaf(key, kName, std::chrono::hours(1),
                                                         testing::WallClock::now() - std::chrono::hours(3))),
       kNoEntry},
      {"leaf not yet valid",
       keyBlock + EncodePemBlock("CERTIFICATE", MakeLeaf(key, kName, std::chrono::hours(100),
                                                         testing::WallClock::now() + std::chrono::hours(3))),
       kNoEntry},
  };
  for (const Case& c : cases) {
    Result<ServedCertificatePtr> r = DecodeEntry(c.data, kName);
    switch (c.outcome) {
      case kUsable:
        EXPECT_TRUE(r.ok()) << c.what << ": " << (r.ok() ? "" : r.error().text());
        break;
      case kNoEntry:
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), errNoEntry()) << c.what << ": " << r.error().text();
        break;
      case kKeyError:
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_NE(r.error(), errNoEntry()) << c.what;
        break;
    }
  }
}

TEST(DecodeEntry, Pkcs8EcKeyIsWrittenBackAsEcPrivateKey) {
  PKey key = NewEcKey();
  std::string entry = EncodePemBlock("PRIVATE KEY", KeyDer(key, "PrivateKeyInfo")) +
                      EncodePemBlock("CERTIFICATE", MakeLeaf(key, kName));
  Result<ServedCertificatePtr> served = DecodeEntry(entry, kName);
  ASSERT_TRUE(served.ok());
  std::string again = Entry((*served)->privateKey, (*served)->chain());
  EXPECT_TRUE(again.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(DecodeEntry(again, kName).ok());
  EXPECT_EQ(KeyBlockBytes(again), KeyDer(key, "type-specific"));
}

// Memory per certificate held: the parsed leaf that is given is the one presented (no
// DER kept beside it), and the certificates that share an issuer share its parsed form,
// as long as one holds it.
TEST(MakeServedCertificate, TakesTheLeafGivenAndSharesIssuers) {
  PKey issuerKey = NewEcKey();
  Der issuer = testing::MakeCert(issuerKey, {.commonName = "shared intermediate"});
  auto make = [&](const std::string& name) {
    PKey key = NewEcKey();
    Der leafDer = testing::MakeCert(key, {.dnsNames = {name}, .issuerName = "shared intermediate", .signer = issuerKey});
    Result<X509Ptr> leaf = ParseCertificate(leafDer);
    EXPECT_TRUE(leaf);
    Result<ServedCertificatePtr> served = MakeServedCertificate({leafDer, issuer}, key, *leaf);
    EXPECT_TRUE(served);
    EXPECT_EQ((*served)->certs.at(0).get(), leaf->get());
    // Its DER is encoded again from the parsed chain, byte for byte what it was made of.
    EXPECT_EQ((*served)->chain(), (std::vector<Der>{leafDer, issuer}));
    return *served;
  };
  ServedCertificatePtr a = make("a.example.com"), b = make("b.example.com");
  ASSERT_EQ(a->certs.size(), 2u);
  EXPECT_EQ(a->certs[1].get(), b->certs[1].get());
  EXPECT_EQ(testing::DerOf(a->certs[1].get()), issuer);
  // Once no certificate holds it, the issuer is parsed anew: nothing keeps it alive.
  std::weak_ptr<X509> shared = a->certs[1];
  a.reset();
  b.reset();
  EXPECT_TRUE(shared.expired());
  ServedCertificatePtr c = make("c.example.com");
  EXPECT_EQ(testing::DerOf(c->certs[1].get()), issuer);
}

}  // namespace
}  // namespace tolvex
