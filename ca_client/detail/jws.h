// The account key on the wire: base64url, the JWK text of RFC 7638, the algorithm
// for each key, the flattened JWS of RFC 7515 and the key thumbprint.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "certificates/crypto.h"

namespace tolvex {

std::string Base64UrlEncode(std::string_view bytes);
inline std::string Base64UrlEncode(const Der& bytes) {
  return Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// Decodes base64url without padding; nullopt-like error on any other character.
Result<std::string> Base64UrlDecode(std::string_view text);

// The error of every key that cannot sign our requests.
const Error& errUnsupportedKey();

enum class KeyKind { kRsa, kP256, kP384, kP521 };
// The kind of a key that can sign requests, or errUnsupportedKey().
Result<KeyKind> KeyKindOf(const PKey& key);
// "RS256", "ES256", "ES384", "ES512".
const char* JwsAlgorithm(KeyKind kind);
// The digest of each kind: SHA-256, SHA-256, SHA-384, SHA-512.
const EVP_MD* JwsDigest(KeyKind kind);

// The canonical JWK text of a public key, members in lexicographic order, no white space.
Result<std::string> JwkText(const PKey& key);
// SHA-256 of the JWK text, base64url: 43 characters.
Result<std::string> KeyThumbprint(const PKey& key);

// A JSON text as a double-quoted string with backslash escapes.
std::string JsonQuote(std::string_view text);

// The flattened JWS of payload signed with key: {"protected":…,"payload":…,"signature":…}
// with the protected header {"alg":…,"jwk":…,"nonce":…}.
Result<std::string> SignJws(const PKey& key, std::string_view payload, std::string_view nonce);

// The same with the protected header of RFC 8555: {"alg":…,"jwk":…,"nonce":…,"url":…}
// while kid is empty, {"alg":…,"kid":…,"nonce":…,"url":…} once the account URL is known.
// An empty payload is a POST-as-GET.
Result<std::string> SignJwsForUrl(const PKey& key, std::string_view payload, std::string_view nonce,
                                  std::string_view url, std::string_view kid);

// A JWS signed with HMAC SHA-256 under macKey, protected header
// {"alg":"HS256","kid":…,"url":…}: the external account binding of an account.
Result<std::string> SignHs256Jws(std::string_view macKey, std::string_view kid, std::string_view url,
                                 std::string_view payload);

}  // namespace tolvex
