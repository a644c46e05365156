// Reading a client hello and choosing what a connection may use: the summary handed to
// the certificate callback, the facts the hello checks need, our cipher suites with
// their properties, and the TLS 1.2 signature algorithms a connection signs with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/client_hello.h"
#include "base/result.h"

namespace tolvex {

inline constexpr std::uint16_t kTls10 = 0x0301;
inline constexpr std::uint16_t kTls11 = 0x0302;
inline constexpr std::uint16_t kTls12 = 0x0303;
inline constexpr std::uint16_t kTls13 = 0x0304;

inline constexpr std::uint16_t kFallbackScsv = 0x5600;
inline constexpr std::uint16_t kEmptyRenegotiationInfoScsv = 0x00ff;

// Extension types read from the hello.
inline constexpr std::uint16_t kExtServerName = 0;
inline constexpr std::uint16_t kExtSupportedGroups = 10;
inline constexpr std::uint16_t kExtPointFormats = 11;
inline constexpr std::uint16_t kExtSignatureAlgorithms = 13;
inline constexpr std::uint16_t kExtAlpn = 16;
inline constexpr std::uint16_t kExtSupportedVersions = 43;
inline constexpr std::uint16_t kExtRenegotiationInfo = 0xff01;

// The raw parts of a client hello, as OpenSSL's client-hello callback exposes them or
// as SplitClientHello finds them in a handshake message. The spans point into memory
// owned by whoever made the parts.
struct ClientHelloParts {
  std::uint16_t version = 0;                   // legacy_version field
  std::span<const std::uint8_t> cipherSuites;  // two bytes per suite
  std::span<const std::uint8_t> compressionMethods;
  std::vector<std::pair<std::uint16_t, std::span<const std::uint8_t>>> extensions;  // hello's order
};

// Splits the body of a ClientHello handshake message (what follows its 4-byte header).
Result<ClientHelloParts> SplitClientHello(std::span<const std::uint8_t> body);

// What the endpoint needs to know of a hello.
struct ClientHelloFacts {
  ClientHelloSummary summary;
  std::uint16_t version = 0;
  bool nullCompression = false;
  bool renegotiationInfo = false;       // the extension is present
  bool renegotiationInfoEmpty = false;  // ...and holds an empty renegotiated_connection
  bool pointFormatsSent = false;        // the ec_point_formats extension is present
  // The signature_algorithms extension, nullopt when absent.
  std::optional<std::vector<std::uint16_t>> signatureAlgorithms;
  // The supported_versions extension, nullopt when absent; supportedVersionsMalformed
  // when present but unreadable (read only where TLS 1.3 is enabled).
  std::optional<std::vector<std::uint16_t>> supportedVersions;
  bool supportedVersionsMalformed = false;

  bool Offers(std::uint16_t suite) const;
};

// Reads the suites and the extensions the endpoint looks at; an error for a malformed one.
Result<ClientHelloFacts> ReadClientHello(const ClientHelloParts& parts);

// The version a hello negotiates with a server of versions min to max (wire values), 0
// when none: with TLS 1.3 enabled the supported_versions list decides when it is sent
// (its highest version in range); otherwise, and whenever TLS 1.3 is off, the hello's
// version field lowered to TLS 1.2, which must be in range.
std::uint16_t ChooseVersion(const ClientHelloFacts& hello, std::uint16_t min, std::uint16_t max);

// ECDHE is usable when the client lists one of our curves and the uncompressed point format.
bool EccUsable(const ClientHelloSummary& hello);

enum class KeyKind { kEcdsa, kRsa };

struct CipherSuite {
  std::uint16_t code;
  const char* opensslName;
  bool ecdhe;      // ECDHE key exchange (else RSA key exchange)
  KeyKind key;     // the certificate key the suite needs
  bool tls12Only;  // GCM suites
};

// Every suite we would offer, in our order of preference.
std::span<const CipherSuite> AllCipherSuites();

// The TLS 1.3 suites (any certificate key, tls12Only false), in our order of preference.
std::span<const CipherSuite> Tls13CipherSuites();
// OpenSSL's list of them (SSL_CTX_set_ciphersuites).
inline constexpr const char* kTls13SuitesText =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// A number for each suite of AllCipherSuites and Tls13CipherSuites (their order), and
// kSuiteSlots - 1 for any other: what the handshake counters are indexed by.
inline constexpr std::size_t kSuiteSlots = 18;
std::size_t SuiteSlot(std::uint16_t code);
// The suite's name as the TLS registry writes it ("TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"),
// "other" for the last slot.
const char* SuiteSlotName(std::size_t slot);

// The suites of `available` (in its order) usable for a connection with this key,
// ECC usability and negotiated version.
std::vector<CipherSuite> UsableSuites(std::span<const CipherSuite> available, KeyKind key, bool ecc,
                                      std::uint16_t version);

// OpenSSL's text form of a cipher list, in the given order.
std::string CipherListText(std::span<const CipherSuite> suites);

// The first suite of `usable` that the client offers, as the server's preference decides.
std::optional<CipherSuite> ChooseSuite(std::span<const CipherSuite> usable, const ClientHelloFacts& hello);

// The TLS 1.2 signature algorithms this key may sign with, in the client's order: its
// signature_algorithms entries for the key's type with SHA-256, SHA-384 or SHA-1; only
// SHA-1 when the client sent no list. Empty when none is usable.
std::vector<std::uint16_t> UsableSignatureAlgorithms(const ClientHelloFacts& hello, KeyKind key);

// OpenSSL's text form of a signature algorithm list ("ECDSA+SHA256:RSA+SHA1").
std::string SignatureAlgorithmsText(std::span<const std::uint16_t> algorithms);

}  // namespace tolvex
