// The client hello reader on hand-built hellos, and the suite and signature choices.
#include "serving/detail/tls_hello.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvex {
namespace {

using Bytes = std::vector<std::uint8_t>;

// High byte first, as TLS writes its integers: U16(0xc02b) gives c0 2b.
Bytes U16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The length is cast to one byte, so b has to stay under 256 bytes for the prefix to match.
// Vec8({}) is the single byte 00, a vector that is present but empty.
Bytes Vec8(const Bytes& b) { return Cat({{static_cast<std::uint8_t>(b.size())}, b}); }
Bytes Vec16(const Bytes& b) { return Cat({U16(static_cast<std::uint16_t>(b.size())), b}); }
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Ext(std::uint16_t type, const Bytes& body) { return Cat({U16(type), Vec16(body)}); }
// The prefix that Vec16 adds counts bytes, not values: List16({23}) is 00 02 00 17.
Bytes List16(std::initializer_list<std::uint16_t> values) {
  Bytes out;
  for (auto v : values) out = Cat({out, U16(v)});
  return Vec16(out);
}
// One entry of a server name list: type, two-byte length, name. The length of the list around it
// is left to the caller, which lets a test join several entries or break the list.
Bytes HostName(const std::string& name, std::uint8_t type = 0) { return Cat({{type}, Vec16(Text(name))}); }

// A ClientHello body: version, random, session id, suites, compression, extensions.
Bytes Hello(const Bytes& extensions, std::optional<Bytes> suites = std::nullopt, Bytes compression = {0},
            Bytes sessionId = {}) {
  Bytes random(32, 0xab);
  // suites is taken with its own length prefix already in place, so a test can pass an odd or
  // empty list. The session id and the compression methods get their prefixes here.
  Bytes body = Cat(
      {U16(0x0303), random, Vec8(sessionId), suites ? *suites : List16({0xc02b, 0x5600}), Vec8(compression)});
  // The block length is written even when extensions is empty: Hello({}) ends in 00 00. A hello
  // with no block at all has to be put together by hand.
  return Cat({body, Vec16(extensions)});
}

// Runs both stages, the split into parts and the reading of those parts. A failure of either comes
// back as the error, so a test of a refused hello does not tell which stage refused it.
Result<ClientHelloFacts> Read(const Bytes& body) {
  Result<ClientHelloParts> parts = SplitClientHello(body);
  if (!parts) return parts.error();
  return ReadClientHello(*parts);
}

TEST(ClientHello, SummaryOfAFullHello) {
  Bytes exts =
      Cat({Ext(kExtServerName, Vec16(HostName("Www.Example.Test"))),
           Ext(kExtSupportedGroups, List16({29, 25, 23})), Ext(kExtPointFormats, Vec8({1, 0})),
           Ext(kExtSignatureAlgorithms, List16({0x0603, 0x0403})), Ext(kExtRenegotiationInfo, Vec8({})),
           Ext(kExtAlpn, Vec16(Cat({Vec8(Text("h2")), Vec8(Text("acme-tls/1"))})))});
  auto facts = Read(Hello(exts, List16({0xc02b, 0x00ff, 0x5600}), {1, 0}));
  ASSERT_TRUE(facts.ok()) << facts.error().text();
  EXPECT_EQ(facts->version, 0x0303);
  // The lists are compared in the order sent. The curves 29, 25, 23 are neither ascending nor
  // descending on purpose of this check, so a reader that sorted them would fail.
  EXPECT_EQ(facts->summary.cipherSuites, (std::vector<std::uint16_t>{0xc02b, 0x00ff, 0x5600}));
  EXPECT_EQ(facts->summary.serverName, "Www.Example.Test");
  EXPECT_EQ(facts->summary.supportedCurves, (std::vector<std::uint16_t>{29, 25, 23}));
  EXPECT_EQ(facts->summary.supportedPoints, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(facts->signatureAlgorithms, (std::vector<std::uint16_t>{0x0603, 0x0403}));
  // The hello offers methods {1, 0}: method 0 need only be among them, not first.
  EXPECT_TRUE(facts->nullCompression);
  EXPECT_TRUE(facts->renegotiationInfo && facts->renegotiationInfoEmpty);
  EXPECT_TRUE(facts->Offers(0x5600));
  EXPECT_TRUE(EccUsable(facts->summary));
  EXPECT_EQ(facts->summary.alpnProtocols, (std::vector<std::string>{"h2", "acme-tls/1"}));
}

TEST(ClientHello, ServerNameIsTheFirstHostNameBytesAsSent) {
  struct Case {
    const char* what;
    Bytes entries;
    std::string expected;
  };
  // The explicit length 8 keeps the zero byte and what follows; built from the bare literal, the
  // string would end after "a".
  const std::string zero("a\0b.test", 8);
  // Entries whose type is not 0 are passed over, so {type 7 "x", type 0 "named.test"} gives
  // "named.test". A list without a host name and a host name of no bytes both give "" and are
  // still accepted.
  const Case cases[] = {
      {"one host name", HostName("one.test"), "one.test"},
      {"first of two", Cat({HostName("first.test"), HostName("second.test")}), "first.test"},
      {"other type first", Cat({HostName("x", 7), HostName("named.test")}), "named.test"},
      {"no host name", HostName("x", 7), ""},
      {"empty name", HostName(""), ""},
      {"slash and backslash kept", HostName("a/b\\c.test"), "a/b\\c.test"},
      {"zero byte kept", HostName(zero), zero},
      {"trailing dot kept", HostName("dot.test."), "dot.test."},
  };
  for (const Case& c : cases) {
    auto facts = Read(Hello(Ext(kExtServerName, Vec16(c.entries))));
    ASSERT_TRUE(facts.ok()) << c.what;
    EXPECT_EQ(facts->summary.serverName, c.expected) << c.what;
  }
  auto none = Read(Hello({}));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->summary.serverName, "");
  // An absent extension stays distinct from an empty list: UsableSignatureAlgorithms falls back to
  // SHA-1 for nullopt, but not for a list that holds nothing usable.
  EXPECT_FALSE(none->signatureAlgorithms.has_value());
  EXPECT_FALSE(none->renegotiationInfo);
  EXPECT_TRUE(none->summary.alpnProtocols.empty());
}

TEST(ClientHello, HelloWithoutExtensionsBlock) {
  // Put together without Hello, which would add the two length bytes of an empty block. This body
  // ends right after the compression methods, and that is accepted too.
  Bytes body = Cat({U16(0x0301), Bytes(32, 1), Vec8({}), List16({0x002f}), Vec8({0})});
  auto facts = Read(body);
  ASSERT_TRUE(facts.ok());
  EXPECT_EQ(facts->version, 0x0301);
  EXPECT_FALSE(EccUsable(facts->summary));
}

TEST(ClientHello, MalformedHellosAreRefused) {
  Bytes good = Hello(Ext(kExtServerName, Vec16(HostName("ok.test"))));
  struct Case {
    const char* what;
    Bytes body;
  };
  // Apart from the defect under test, a case should be well formed, or it could be refused for
  // another reason. Twenty bytes end inside the random, which runs from offset 2 to 34. In {0, 0,
  // 9, 'a'} the name claims nine bytes and has one; in {5, 'h', '2'} the protocol claims five and
  // has two.
  const Case cases[] = {
      {"truncated random", Bytes(good.begin(), good.begin() + 20)},
      {"session id over 32 bytes", Hello({}, std::nullopt, {0}, Bytes(33, 7))},
      {"trailing bytes", Cat({good, {0}})},
      {"extension longer than the block", Cat({Hello({}), {0}})},
      {"odd suite bytes", Hello({}, Vec16({0xc0, 0x2b, 0x00}))},
      {"no suites", Hello({}, Vec16({}))},
      {"no compression methods", Hello({}, std::nullopt, {})},
      {"repeated extension",
       Hello(Cat({Ext(kExtSupportedGroups, List16({23})), Ext(kExtSupportedGroups, List16({24}))}))},
      {"server name list empty", Hello(Ext(kExtServerName, Vec16({})))},
      {"server name cut short", Hello(Ext(kExtServerName, Vec16({0, 0, 9, 'a'})))},
      {"server name with trailing bytes", Hello(Ext(kExtServerName, Cat({Vec16(HostName("a.test")), {0}})))},
      {"curves odd length", Hello(Ext(kExtSupportedGroups, Vec16({0, 23, 0})))},
      {"curves empty", Hello(Ext(kExtSupportedGroups, Vec16({})))},
      {"point formats empty", Hello(Ext(kExtPointFormats, Vec8({})))},
      {"signature algorithms empty", Hello(Ext(kExtSignatureAlgorithms, Vec16({})))},
      {"renegotiation_info with trailing bytes", Hello(Ext(kExtRenegotiationInfo, {0, 1}))},
      {"protocol list empty", Hello(Ext(kExtAlpn, Vec16({})))},
      {"empty protocol name", Hello(Ext(kExtAlpn, Vec16(Cat({Vec8(Text("h2")), Vec8({})}))))},
      {"protocol name cut short", Hello(Ext(kExtAlpn, Vec16({5, 'h', '2'})))},
      {"protocol list with trailing bytes", Hello(Ext(kExtAlpn, Cat({Vec16(Vec8(Text("h2"))), {0}})))},
  };
  for (const Case& c : cases) EXPECT_FALSE(Read(c.body).ok()) << c.what;
}

TEST(ClientHello, RenegotiationInfoAndCompressionFacts) {
  // The body is 03 01 02 03, whose length fits, so it is read and reported as not empty. The
  // refused body {0, 1} differs: its length 0 leaves one byte over.
  auto nonEmpty = Read(Hello(Ext(kExtRenegotiationInfo, Vec8({1, 2, 3})), std::nullopt, {1}));
  ASSERT_TRUE(nonEmpty.ok());
  EXPECT_TRUE(nonEmpty->renegotiationInfo);
  EXPECT_FALSE(nonEmpty->renegotiationInfoEmpty);
  EXPECT_FALSE(nonEmpty->nullCompression);
}

TEST(EccUsable, NeedsOneOfOurCurvesAndUncompressedPoints) {
  struct Case {
    std::vector<std::uint16_t> curves;
    std::vector<std::uint8_t> points;
    bool usable;
  };
  // {25, 29} passes and {29, 30} does not, so 25 carries the first case and 29 does not count.
  // Curve 23 with points {1, 2} fails because format 0 is not listed.
  const Case cases[] = {
      {{23}, {0}, true},      {{25, 29}, {1, 0}, true}, {{24}, {}, false},
      {{29, 30}, {0}, false}, {{}, {0}, false},         {{23}, {1, 2}, false},
  };
  for (const Case& c : cases) {
    ClientHelloSummary hello{.supportedCurves = c.curves, .supportedPoints = c.points};
    EXPECT_EQ(EccUsable(hello), c.usable) << ::testing::PrintToString(c.curves);
  }
}

TEST(ChooseVersion, SupportedVersionsDecideOnlyWithTls13) {
  struct Case {
    std::uint16_t legacy;
    std::optional<Bytes> versions;  // the supported_versions body, nullopt for none
    std::uint16_t min, max;
    std::uint16_t expected;  // 0: none in range
  };
  // As a number 0x0a0a is above kTls13, so taking the plain maximum of the list would pick it. The
  // range has to be applied before the highest is chosen.
  const Bytes tls13And12 = Vec8(Cat({U16(0x0a0a), U16(kTls13), U16(kTls12)}));  // with a GREASE value
  const Bytes only11 = Vec8(U16(kTls11));
  // For version field 1.2, only11 and the range 1.0 to 1.3, the list wins and the answer is 1.1.
  // With the range 1.2 to 1.3 the same hello gives 0: once a list is there, the version field is
  // no fallback.
  const Case cases[] = {
      // Without TLS 1.3 the version field decides, lowered to 1.2, and a list is ignored.
      {kTls12, tls13And12, kTls10, kTls12, kTls12},
      {kTls11, tls13And12, kTls10, kTls12, kTls11},
      {0x0304, std::nullopt, kTls10, kTls12, kTls12},
      {kTls11, std::nullopt, kTls12, kTls12, 0},
      {0x0300, std::nullopt, kTls10, kTls12, 0},
      // With it the list decides: its highest version in range.
      {kTls12, tls13And12, kTls12, kTls13, kTls13},
      {kTls12, tls13And12, kTls10, kTls13, kTls13},
      {kTls12, only11, kTls10, kTls13, kTls11},
      {kTls12, only11, kTls12, kTls13, 0},
      {kTls12, Vec8(U16(0x0305)), kTls12, kTls13, 0},
      {kTls12, tls13And12, kTls13, kTls13, kTls13},
      // No list: the version field, never above 1.2.
      {0x0304, std::nullopt, kTls12, kTls13, kTls12},
      {kTls12, std::nullopt, kTls13, kTls13, 0},
  };
  for (const Case& c : cases) {
    // nullopt leaves the extension out altogether, which differs from sending it with an empty
    // body; that second form counts as malformed.
    Bytes exts = c.versions ? Ext(kExtSupportedVersions, *c.versions) : Bytes{};
    Bytes body = Hello(exts);
    // Hello writes 0x0303 into the first two bytes, so the case's version is patched in
    // afterwards, high byte first. No length changes, and the rest of the body stays valid.
    body[0] = static_cast<std::uint8_t>(c.legacy >> 8);
    body[1] = static_cast<std::uint8_t>(c.legacy);
    auto facts = Read(body);
    ASSERT_TRUE(facts.ok()) << facts.error().text();
    EXPECT_FALSE(facts->supportedVersionsMalformed);
    EXPECT_EQ(ChooseVersion(*facts, c.min, c.max), c.expected)
        << std::hex << c.legacy << " range " << c.min << "-" << c.max;
  }
}

TEST(ChooseVersion, MalformedSupportedVersionsAreMarkedNotRefused) {
  // The hello itself stays readable: only a server with TLS 1.3 refuses it.
  for (const Bytes& body : {Bytes{}, Vec8({}), Vec8({0x03}), Cat({Vec8(U16(kTls13)), {0}})}) {
    // The four bodies are: no length byte, a list of no versions, a list of one byte where
    // versions take two, and a good list with a byte after it. In each case the flag is set and
    // the list is left unset.
    auto facts = Read(Hello(Ext(kExtSupportedVersions, body)));
    ASSERT_TRUE(facts.ok());
    EXPECT_TRUE(facts->supportedVersionsMalformed);
    EXPECT_FALSE(facts->supportedVersions);
  }
}

TEST(ChooseSuite, ServerOrderAmongUsableSuites) {
  struct Case {
    KeyKind key;
    bool ecc;
    std::uint16_t version;
    std::vector<std::uint16_t> offered;
    std::uint16_t expected;  // 0: none
  };
  // The client's order starts with suites that no case expects first, such as 0x0035. An answer
  // like 0xc02b can then only come from the server's order.
  const std::vector<std::uint16_t> all{0x0035, 0x002f, 0x009d, 0x009c, 0xc00a, 0xc014,
                                       0xc009, 0xc013, 0xc02c, 0xc030, 0xc02b, 0xc02f};
  const Case cases[] = {
      {KeyKind::kEcdsa, true, kTls12, all, 0xc02b},
      {KeyKind::kRsa, true, kTls12, all, 0xc02f},
      {KeyKind::kEcdsa, true, kTls11, all, 0xc009},
      {KeyKind::kRsa, true, kTls10, all, 0xc013},
      {KeyKind::kRsa, false, kTls12, all, 0x009c},
      {KeyKind::kRsa, false, kTls11, all, 0x002f},
      {KeyKind::kEcdsa, false, kTls12, all, 0},
      {KeyKind::kEcdsa, true, kTls11, {0xc02b, 0xc02c}, 0},
      {KeyKind::kRsa,
       true,
       kTls12,
       {0x000a, 0xc012, 0x0005},
       0xc012},  // the full table; this OpenSSL lacks 3DES
  };
  for (const Case& c : cases) {
    ClientHelloFacts hello;
    hello.summary.cipherSuites = c.offered;
    // The table is first cut down to what key, curves and version allow, and only then matched
    // with the offer. An ECDSA key without usable curves is left with nothing even though the
    // client offers everything, and no choice is compared as 0.
    auto usable = UsableSuites(AllCipherSuites(), c.key, c.ecc, c.version);
    auto chosen = ChooseSuite(usable, hello);
    EXPECT_EQ(chosen ? chosen->code : 0, c.expected) << c.version << " ecc " << c.ecc;
  }
}

TEST(UsableSignatureAlgorithms, ClientOrderFilteredToKeyAndHash) {
  struct Case {
    KeyKind key;
    std::optional<std::vector<std::uint16_t>> client;
    std::vector<std::uint16_t> expected;
    std::string text;
  };
  // For the ECDSA list, 0x0603 and 0x0401 are dropped and the second 0x0503 is not repeated, which
  // leaves 0x0503, 0x0403 in the client's order. The last case sends a list with nothing for an
  // RSA key: the result is empty, not the SHA-1 default.
  const Case cases[] = {
      {KeyKind::kEcdsa, std::nullopt, {0x0203}, "ECDSA+SHA1"},
      {KeyKind::kRsa, std::nullopt, {0x0201}, "RSA+SHA1"},
      {KeyKind::kEcdsa,
       std::vector<std::uint16_t>{0x0603, 0x0401, 0x0503, 0x0403, 0x0503},
       {0x0503, 0x0403},
       "ECDSA+SHA384:ECDSA+SHA256"},
      {KeyKind::kRsa,
       std::vector<std::uint16_t>{0x0804, 0x0201, 0x0601, 0x0401},
       {0x0201, 0x0401},
       "RSA+SHA1:RSA+SHA256"},
      {KeyKind::kRsa, std::vector<std::uint16_t>{0x0403, 0x0601}, {}, ""},
  };
  for (const Case& c : cases) {
    ClientHelloFacts hello;
    hello.signatureAlgorithms = c.client;
    auto usable = UsableSignatureAlgorithms(hello, c.key);
    EXPECT_EQ(usable, c.expected);
    EXPECT_EQ(SignatureAlgorithmsText(usable), c.text);
  }
}

}  // namespace
}  // namespace tolvex
