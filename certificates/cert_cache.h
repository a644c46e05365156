// The certificate cache: named entries read, written and removed under a deadline, kept
// in a backend (the cache directory, with atomic replacement, or a shared store); and the
// encodings of its entries.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "certificates/crypto.h"
#include "base/deadline.h"
#include "base/result.h"

namespace tolvex {

struct ServedCertificate;

// No usable entry of the given name exists (missing file, missing directory, or an
// entry that DecodeEntry cannot use). Compared by identity.
const Error& errNoEntry();

// Where the entries live. The cache directory is one backend; a store shared by several
// processes is another. Every operation may block until its deadline, so callers run
// them on threads of their own, never on an event loop.
class CacheBackend {
 public:
  virtual ~CacheBackend() = default;
  virtual Result<std::string> Read(const Deadline& deadline, const std::string& name) = 0;
  virtual Error Write(const Deadline& deadline, const std::string& name, std::string_view content) = 0;
  virtual Error Remove(const Deadline& deadline, const std::string& name) = 0;

  // A shared backend's own copy of an entry as last seen, taken from memory without
  // waiting; nullopt when it holds none (always, for the directory).
  virtual std::optional<std::string> Peek(const std::string& /*name*/) { return std::nullopt; }
  // Entries changed in the shared store (by this or another process) are told to fn, on
  // a thread of the backend: the new content, or nullopt for a removed entry. fn must
  // not wait on the backend. The directory tells nothing.
  using ChangeFn = std::function<void(const std::string& name, const std::optional<std::string>& content)>;
  virtual void Subscribe(ChangeFn /*fn*/) {}
};

// The cache of the process: a handle on its backend, copied freely.
class CertCache {
 public:
  // The cache directory dir.
  explicit CertCache(std::string dir);
  explicit CertCache(std::shared_ptr<CacheBackend> backend) : backend_(std::move(backend)) {}

  // The whole content of the entry; errNoEntry() when the entry (for the directory:
  // the file or the directory) is missing.
  Result<std::string> Read(const Deadline& deadline, const std::string& name) const {
    return backend_->Read(deadline, name);
  }
  // Replaces the entry as a whole (for the directory: through an exclusively created
  // temporary file).
  Error Write(const Deadline& deadline, const std::string& name, std::string_view content) const {
    return backend_->Write(deadline, name, content);
  }
  // Deletes the entry; a missing entry counts as success.
  Error Remove(const Deadline& deadline, const std::string& name) const { return backend_->Remove(deadline, name); }
  std::optional<std::string> Peek(const std::string& name) const { return backend_->Peek(name); }
  void Subscribe(CacheBackend::ChangeFn fn) const { backend_->Subscribe(std::move(fn)); }

 private:
  std::shared_ptr<CacheBackend> backend_;
};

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
// The parsed leaf when the chain's leaf is current, valid for name and matches key.
Result<X509Ptr> ValidateChain(const std::string& name, const std::vector<Der>& chain, const PKey& key);

// DecodeEntry and ValidateChain judged at the given wall-clock time instead of now.
Result<std::shared_ptr<const ServedCertificate>> DecodeEntryAt(std::string_view data, const std::string& name,
                                                               std::chrono::system_clock::time_point now);
Result<X509Ptr> ValidateChainAt(const std::string& name, const std::vector<Der>& chain, const PKey& key,
                                std::chrono::system_clock::time_point now);

// RFC 6125 matching of one presented DNS name (pattern) against a host name: letter
// case and one trailing dot on either side ignored, equal label counts, and a
// leftmost "*" label matching any one label.
bool HostNameMatches(std::string_view pattern, std::string_view host);

// A certificate's period of validity on the wall clock, in whole seconds (a time point
// in nanoseconds cannot hold the year 9999 that some certificates use).
struct CertificateValidity {
  std::chrono::sys_seconds notBefore;
  std::chrono::sys_seconds notAfter;
};
Result<CertificateValidity> ValidityOf(const X509* cert);

}  // namespace tolvex
