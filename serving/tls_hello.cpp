/*
 * Parses a TLS client hello and decides from it what a handshake can use. SplitClientHello cuts
 * the raw body into fields and extensions, and ReadClientHello decodes those into
 * ClientHelloFacts. The remaining functions work on these facts: ChooseVersion picks the version,
 * EccUsable and UsableSuites narrow the suite tables, ChooseSuite takes the first suite the client
 * also offers, and UsableSignatureAlgorithms filters the signature codes. The two text functions
 * turn results into colon-separated lists in OpenSSL's syntax. The only shared state is constant
 * tables, whose order carries meaning.
 */
#include "serving/detail/tls_hello.h"

#include <algorithm>
#include <array>

namespace tolvex {
namespace {

// Reads big-endian fields from a byte span; any read past the end makes it fail for good.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  // Check this after a read and before using its value: a failed read returns 0 or an empty span,
  // which can also be a genuine value.
  bool ok() const { return ok_; }
  // Says only that no bytes are left. A failed read consumes nothing, so a loop on !empty() must
  // also leave on !ok() or it would never end.
  bool empty() const { return data_.empty(); }

  std::uint8_t U8() {
    auto b = Take(1);
    // Take(1) gives an empty span only on failure, so the index is in range here. The 0 returned
    // on failure makes Vector8 ask for 0 bytes, and the failure sticks.
    return b.empty() ? 0 : b[0];
  }
  std::uint16_t U16() {
    auto b = Take(2);
    return b.empty() ? 0 : static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  }
  // Returns a view into the caller's bytes, not a copy, so those bytes must outlive the span.
  // Take(0) succeeds with an empty span as long as no earlier read failed.
  std::span<const std::uint8_t> Take(std::size_t n) {
    if (!ok_ || data_.size() < n) {
      ok_ = false;
      return {};
    }
    auto head = data_.first(n);
    data_ = data_.subspan(n);
    return head;
  }
  // A vector with a length prefix of one or two bytes.
  std::span<const std::uint8_t> Vector8() { return Take(U8()); }
  std::span<const std::uint8_t> Vector16() { return Take(U16()); }

 private:
  std::span<const std::uint8_t> data_;
  bool ok_ = true;
};

const Error& errMalformedHello() {
  static const Error error("malformed client hello");
  return error;
}

// Decodes a list behind a two-byte length that must fill the body exactly. The bytes 00 04 00 17
// 00 18 give {0x0017, 0x0018}; a trailing byte or an odd length gives nullopt.
std::optional<std::vector<std::uint16_t>> ReadU16List(std::span<const std::uint8_t> body, bool allowEmpty) {
  Reader r(body);
  auto list = r.Vector16();
  if (!r.ok() || !r.empty() || list.size() % 2 != 0 || (list.empty() && !allowEmpty)) return std::nullopt;
  std::vector<std::uint16_t> out;
  out.reserve(list.size() / 2);
  // The even-size check above keeps list[i + 1] in range.
  for (std::size_t i = 0; i < list.size(); i += 2)
    out.push_back(static_cast<std::uint16_t>(list[i] << 8 | list[i + 1]));
  return out;
}

// server_name: the first entry of type host_name, bytes as sent.
std::optional<std::string> ReadServerName(std::span<const std::uint8_t> body) {
  Reader r(body);
  Reader list(r.Vector16());
  // If the outer length was bad, list is simply an empty reader, so r has to be checked too.
  if (!r.ok() || !r.empty() || list.empty()) return std::nullopt;
  std::optional<std::string> first;
  while (!list.empty()) {
    std::uint8_t type = list.U8();
    auto name = list.Vector16();
    if (!list.ok()) return std::nullopt;
    // Later host_name entries are ignored, but the loop still runs to the end so that a truncated
    // entry anywhere rejects the extension.
    if (type == 0 && !first) first.emplace(name.begin(), name.end());
  }
  // A well-formed list without a host_name entry gives an empty string; nullopt is kept for
  // malformed input.
  return first ? first : std::string();
}

// application_layer_protocol_negotiation: a non-empty list of non-empty names.
std::optional<std::vector<std::string>> ReadProtocolNames(std::span<const std::uint8_t> body) {
  Reader r(body);
  Reader list(r.Vector16());
  if (!r.ok() || !r.empty() || list.empty()) return std::nullopt;
  std::vector<std::string> names;
  while (!list.empty()) {
    auto name = list.Vector8();
    if (!list.ok() || name.empty()) return std::nullopt;
    names.emplace_back(name.begin(), name.end());
  }
  return names;
}

// Sorted by server preference: UsableSuites keeps this order and ChooseSuite takes the first
// match. The positions are also the slot numbers of SuiteSlot, so moving or adding a row means
// changing kSuiteSlotNames the same way.
constexpr std::array<CipherSuite, 14> kCipherSuites{{
    {0xc02f, "ECDHE-RSA-AES128-GCM-SHA256", true, KeyKind::kRsa, true},
    {0xc02b, "ECDHE-ECDSA-AES128-GCM-SHA256", true, KeyKind::kEcdsa, true},
    {0xc030, "ECDHE-RSA-AES256-GCM-SHA384", true, KeyKind::kRsa, true},
    {0xc02c, "ECDHE-ECDSA-AES256-GCM-SHA384", true, KeyKind::kEcdsa, true},
    {0xc013, "ECDHE-RSA-AES128-SHA", true, KeyKind::kRsa, false},
    {0xc009, "ECDHE-ECDSA-AES128-SHA", true, KeyKind::kEcdsa, false},
    {0xc014, "ECDHE-RSA-AES256-SHA", true, KeyKind::kRsa, false},
    {0xc00a, "ECDHE-ECDSA-AES256-SHA", true, KeyKind::kEcdsa, false},
    {0x009c, "AES128-GCM-SHA256", false, KeyKind::kRsa, true},
    {0x009d, "AES256-GCM-SHA384", false, KeyKind::kRsa, true},
    {0x002f, "AES128-SHA", false, KeyKind::kRsa, false},
    {0x0035, "AES256-SHA", false, KeyKind::kRsa, false},
    {0xc012, "ECDHE-RSA-DES-CBC3-SHA", true, KeyKind::kRsa, false},
    {0x000a, "DES-CBC3-SHA", false, KeyKind::kRsa, false},
}};

// TLS 1.3 suites do not fix the certificate's key type, so the key kind here says nothing about
// the certificate. Passing this table through UsableSuites with kRsa would drop all three rows.
constexpr std::array<CipherSuite, 3> kTls13Suites{{
    {0x1301, "TLS_AES_128_GCM_SHA256", true, KeyKind::kEcdsa, false},
    {0x1302, "TLS_AES_256_GCM_SHA384", true, KeyKind::kEcdsa, false},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256", true, KeyKind::kEcdsa, false},
}};

// The registry's names of kCipherSuites and kTls13Suites, in their order, then "other".
constexpr std::array<const char*, kSuiteSlots> kSuiteSlotNames{{
    "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
    "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA",
    "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA",
    "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA",
    "TLS_RSA_WITH_AES_128_GCM_SHA256",
    "TLS_RSA_WITH_AES_256_GCM_SHA384",
    "TLS_RSA_WITH_AES_128_CBC_SHA",
    "TLS_RSA_WITH_AES_256_CBC_SHA",
    "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA",
    "TLS_RSA_WITH_3DES_EDE_CBC_SHA",
    "TLS_AES_128_GCM_SHA256",
    "TLS_AES_256_GCM_SHA384",
    "TLS_CHACHA20_POLY1305_SHA256",
    "other",
}};
// Catches a missing or extra row (14 + 3 + 1 slots), but not rows in a different order.
static_assert(kCipherSuites.size() + kTls13Suites.size() + 1 == kSuiteSlots);

// supported_versions of a client hello: a non-empty list of two-byte versions behind a
// one-byte length.
std::optional<std::vector<std::uint16_t>> ReadVersionList(std::span<const std::uint8_t> body) {
  Reader r(body);
  auto list = r.Vector8();
  if (!r.ok() || !r.empty() || list.empty() || list.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint16_t> out;
  out.reserve(list.size() / 2);
  for (std::size_t i = 0; i < list.size(); i += 2)
    out.push_back(static_cast<std::uint16_t>(list[i] << 8 | list[i + 1]));
  return out;
}

// Signature algorithm codes (hash byte, signature byte) that we sign with.
constexpr std::uint8_t kHashSha1 = 2, kHashSha256 = 4, kHashSha384 = 5;
constexpr std::uint8_t kSigRsa = 1, kSigEcdsa = 3;

}  // namespace

// Expects the body to start at the version field, without the handshake header. Checks only the
// framing; the contents of the fields are left to ReadClientHello.
Result<ClientHelloParts> SplitClientHello(std::span<const std::uint8_t> body) {
  Reader r(body);
  ClientHelloParts parts;
  parts.version = r.U16();
  r.Take(32);  // random
  auto sessionId = r.Vector8();
  parts.cipherSuites = r.Vector16();
  parts.compressionMethods = r.Vector8();
  // One check covers all the reads above, because a failed reader stays failed. The session id is
  // limited to 32 bytes by the protocol, though its length byte could say up to 255.
  if (!r.ok() || sessionId.size() > 32) return errMalformedHello();
  if (r.empty()) return parts;  // no extensions block at all
  Reader extensions(r.Vector16());
  if (!r.ok() || !r.empty()) return errMalformedHello();
  while (!extensions.empty()) {
    std::uint16_t type = extensions.U16();
    auto data = extensions.Vector16();
    if (!extensions.ok()) return errMalformedHello();
    for (const auto& seen : parts.extensions) {
      // TLS forbids two extensions of one type. Rejecting them here means the switch in
      // ReadClientHello never has a later copy overwrite an earlier one.
      if (seen.first == type) return errMalformedHello();
    }
    parts.extensions.emplace_back(type, data);
  }
  return parts;
}

bool ClientHelloFacts::Offers(std::uint16_t suite) const {
  return std::find(summary.cipherSuites.begin(), summary.cipherSuites.end(), suite) !=
         summary.cipherSuites.end();
}

Result<ClientHelloFacts> ReadClientHello(const ClientHelloParts& parts) {
  ClientHelloFacts facts;
  facts.version = parts.version;
  if (parts.cipherSuites.empty() || parts.cipherSuites.size() % 2 != 0 || parts.compressionMethods.empty()) {
    return errMalformedHello();
  }
  for (std::size_t i = 0; i < parts.cipherSuites.size(); i += 2) {
    facts.summary.cipherSuites.push_back(
        static_cast<std::uint16_t>(parts.cipherSuites[i] << 8 | parts.cipherSuites[i + 1]));
  }
  // Only recorded here; a hello without null compression still parses, and the caller has to act
  // on the flag.
  facts.nullCompression = std::find(parts.compressionMethods.begin(), parts.compressionMethods.end(), 0) !=
                          parts.compressionMethods.end();

  for (const auto& [type, body] : parts.extensions) {
    switch (type) {
      case kExtServerName: {
        auto name = ReadServerName(body);
        if (!name) return errMalformedHello();
        facts.summary.serverName = std::move(*name);
        break;
      }
      case kExtSupportedGroups: {
        auto groups = ReadU16List(body, false);
        if (!groups) return errMalformedHello();
        facts.summary.supportedCurves = std::move(*groups);
        break;
      }
      case kExtPointFormats: {
        Reader r(body);
        auto formats = r.Vector8();
        if (!r.ok() || !r.empty() || formats.empty()) return errMalformedHello();
        facts.summary.supportedPoints.assign(formats.begin(), formats.end());
        // Lets a caller tell an absent extension from a list that was sent, since supportedPoints
        // is left untouched when the extension is missing.
        facts.pointFormatsSent = true;
        break;
      }
      case kExtSignatureAlgorithms: {
        auto algorithms = ReadU16List(body, false);
        if (!algorithms) return errMalformedHello();
        facts.signatureAlgorithms = std::move(*algorithms);
        break;
      }
      case kExtAlpn: {
        auto protocols = ReadProtocolNames(body);
        if (!protocols) return errMalformedHello();
        facts.summary.alpnProtocols = std::move(*protocols);
        break;
      }
      case kExtRenegotiationInfo: {
        Reader r(body);
        auto renegotiated = r.Vector8();
        if (!r.ok() || !r.empty()) return errMalformedHello();
        facts.renegotiationInfo = true;
        // Empty is what a client sends on an initial handshake; other contents are reported
        // through this flag rather than refused here.
        facts.renegotiationInfoEmpty = renegotiated.empty();
        break;
      }
      case kExtSupportedVersions:
        // Unlike the other extensions, a malformed list does not fail the hello. The flag on the
        // next line tells it apart from an absent one, as both leave supportedVersions without a
        // value.
        facts.supportedVersions = ReadVersionList(body);
        facts.supportedVersionsMalformed = !facts.supportedVersions;
        break;
      default:
        break;
    }
  }
  return facts;
}

// Returns 0 when no version is chosen, so callers must test for it before using the result.
std::uint16_t ChooseVersion(const ClientHelloFacts& hello, std::uint16_t min, std::uint16_t max) {
  if (max >= kTls13 && hello.supportedVersions) {
    std::uint16_t best = 0;
    for (std::uint16_t v : *hello.supportedVersions) {
      // The highest acceptable version wins, whatever the client's order. With a range of 0x0301
      // to 0x0304, the list {0x0a0a, 0x0303, 0x0304} gives 0x0304, as the unknown 0x0a0a is above
      // the range.
      if (v >= min && v <= max && v >= kTls10 && v <= kTls13) best = std::max(best, v);
    }
    return best;
  }
  // The hello's own version field can never select TLS 1.3, which is negotiated only through
  // supported_versions; 0x0304 in this field counts as 0x0303.
  std::uint16_t version = std::min(hello.version, kTls12);
  return version >= min && version <= max ? version : 0;
}

// Needs a match in both lists, so an empty one gives false. Curves {29, 23} with points {0} give
// true; curves {29} alone give false.
bool EccUsable(const ClientHelloSummary& hello) {
  bool curve = std::any_of(hello.supportedCurves.begin(), hello.supportedCurves.end(),
                           [](std::uint16_t c) { return c == 23 || c == 24 || c == 25; });
  bool uncompressed =
      std::find(hello.supportedPoints.begin(), hello.supportedPoints.end(), 0) != hello.supportedPoints.end();
  return curve && uncompressed;
}

std::span<const CipherSuite> AllCipherSuites() { return kCipherSuites; }
std::span<const CipherSuite> Tls13CipherSuites() { return kTls13Suites; }

// Maps a suite code to its index in kSuiteSlotNames: 0xc013 gives 4, 0x1302 gives 14 + 1 = 15, and
// an unknown code gives the last slot, 17.
std::size_t SuiteSlot(std::uint16_t code) {
  for (std::size_t i = 0; i < kCipherSuites.size(); ++i)
    if (kCipherSuites[i].code == code) return i;
  for (std::size_t i = 0; i < kTls13Suites.size(); ++i)
    if (kTls13Suites[i].code == code) return kCipherSuites.size() + i;
  return kSuiteSlots - 1;
}

// A slot past the end is clamped to the last one, "other".
const char* SuiteSlotName(std::size_t slot) { return kSuiteSlotNames[std::min(slot, kSuiteSlots - 1)]; }

// Keeps the order of available. From kCipherSuites, an RSA key without ecc at TLS 1.1 leaves
// AES128-SHA, AES256-SHA and DES-CBC3-SHA.
std::vector<CipherSuite> UsableSuites(std::span<const CipherSuite> available, KeyKind key, bool ecc,
                                      std::uint16_t version) {
  std::vector<CipherSuite> usable;
  for (const CipherSuite& suite : available) {
    if (suite.key != key) continue;
    if (suite.ecdhe && !ecc) continue;
    if (suite.tls12Only && version < kTls12) continue;
    usable.push_back(suite);
  }
  return usable;
}

std::string CipherListText(std::span<const CipherSuite> suites) {
  std::string text;
  for (const CipherSuite& suite : suites) {
    if (!text.empty()) text += ':';
    text += suite.opensslName;
  }
  return text;
}

// The server's order decides: a client listing 0x002f before 0xc02f still gets 0xc02f if both are
// usable. Returns nullopt when nothing is shared.
std::optional<CipherSuite> ChooseSuite(std::span<const CipherSuite> usable, const ClientHelloFacts& hello) {
  for (const CipherSuite& suite : usable) {
    if (hello.Offers(suite.code)) return suite;
  }
  return std::nullopt;
}

std::vector<std::uint16_t> UsableSignatureAlgorithms(const ClientHelloFacts& hello, KeyKind key) {
  std::uint8_t signature = key == KeyKind::kEcdsa ? kSigEcdsa : kSigRsa;
  // TLS 1.2 defines SHA-1 as the default for a client that sends no signature_algorithms: 0x0201
  // for RSA, 0x0203 for ECDSA. A list that was sent but holds nothing usable gives an empty result
  // instead.
  if (!hello.signatureAlgorithms) return {static_cast<std::uint16_t>(kHashSha1 << 8 | signature)};
  std::vector<std::uint16_t> usable;
  for (std::uint16_t algorithm : *hello.signatureAlgorithms) {
    std::uint8_t hash = algorithm >> 8;
    if ((algorithm & 0xff) != signature) continue;
    if (hash != kHashSha1 && hash != kHashSha256 && hash != kHashSha384) continue;
    // Keeps the client's order and drops repeats: for an RSA key, {0x0403, 0x0401, 0x0804, 0x0401}
    // gives {0x0401}.
    if (std::find(usable.begin(), usable.end(), algorithm) == usable.end()) usable.push_back(algorithm);
  }
  return usable;
}

// Expects codes that passed UsableSignatureAlgorithms, because any other signature byte would
// print as RSA and any other hash as SHA384. {0x0403, 0x0501} gives "ECDSA+SHA256:RSA+SHA384".
std::string SignatureAlgorithmsText(std::span<const std::uint16_t> algorithms) {
  std::string text;
  for (std::uint16_t algorithm : algorithms) {
    if (!text.empty()) text += ':';
    text += (algorithm & 0xff) == kSigEcdsa ? "ECDSA+" : "RSA+";
    switch (algorithm >> 8) {
      case kHashSha1:
        text += "SHA1";
        break;
      case kHashSha256:
        text += "SHA256";
        break;
      default:
        text += "SHA384";
        break;
    }
  }
  return text;
}

}  // namespace tolvex
