// Encodings of cache entries: PEM blocks (RFC 7468), private keys in PKCS#1, PKCS#8 and
// SEC 1 (RFC 5915), and the entry of a served name (key block, then the chain).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "certificates/crypto.h"
#include "certificates/served_certificate.h"

namespace tolvex {

// One PEM block: its type and its decoded bytes.
struct PemBlock {
  std::string type;
  Der bytes;
};

// Writes one PEM block: begin line, base64 in lines of 64 characters, end line.
std::string EncodePemBlock(std::string_view type, const Der& bytes);
// Decodes the first PEM block of data, passing over any text before its begin line.
// On success, rest holds what follows the block's end line. nullopt when there is none.
std::optional<PemBlock> DecodePemBlock(std::string_view data, std::string_view* rest = nullptr);

// The entry of a served name: the key block, then one CERTIFICATE block per chain element.
Result<std::string> EncodeEntry(const PKey& key, const std::vector<Der>& chain);
// A served certificate from an entry, checked with ValidateChain for name.
Result<std::shared_ptr<const ServedCertificate>> DecodeEntry(std::string_view data, const std::string& name);
// A PKCS#1 RSA key, a PKCS#8 RSA or ECDSA key, or a SEC 1 EC key, tried in that order.
Result<PKey> DecodePrivateKey(const Der& der);
// DecodeEntry judged at the given wall-clock time instead of now.
Result<std::shared_ptr<const ServedCertificate>> DecodeEntryAt(std::string_view data, const std::string& name,
                                                               std::chrono::system_clock::time_point now);

}  // namespace tolvex
