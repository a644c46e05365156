// Test helpers: keys and certificates made in-process, and a temporary directory.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "certificates/crypto.h"

namespace tolvex::testing {

using WallClock = std::chrono::system_clock;

struct CertSpec {
  std::vector<std::string> dnsNames;  // subject alternative names; none: no SAN extension
  std::string commonName;             // empty: no common name
  std::string issuerName;             // the issuer's common name; empty: the subject's name
  WallClock::time_point notBefore = WallClock::now() - std::chrono::hours(1);
  WallClock::time_point notAfter = WallClock::now() + std::chrono::hours(24 * 90);
  PKey signer;                         // null: self-signed
  bool ipSan = false;                  // add an IP address SAN as well
  const char* notAfterText = nullptr;  // overrides notAfter, e.g. "99991231235959Z"
};

PKey NewEcKey(const char* curve = "P-256");
PKey NewRsaKey(int bits = 2048);
PKey NewEd25519Key();

// A certificate for key as shape says.
Der MakeCert(const PKey& key, const CertSpec& shape);
// A leaf for name (SAN) valid from now-1h for the given period.
Der MakeLeaf(const PKey& key, const std::string& name,
             std::chrono::system_clock::duration validFor = std::chrono::hours(24 * 90),
             WallClock::time_point notBefore = WallClock::now() - std::chrono::hours(1));

// The DER encoding of a parsed certificate.
Der DerOf(const X509* cert);

// DER encodings of a private key: "type-specific" (PKCS#1 / SEC 1) or "PrivateKeyInfo".
Der KeyDer(const PKey& key, const char* structure);

bool SameKey(const PKey& a, const PKey& b);

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& content);

}  // namespace tolvex::testing
