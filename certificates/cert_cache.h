// The certificate cache: named entries read, written and removed under a deadline, kept
// in a backend (the cache directory, with atomic replacement, or a shared store). Their
// encodings are in certificates/entry_codec.h.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/deadline.h"
#include "base/result.h"

namespace tolvex {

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

// For the end of the process: waits until no cache entry is being replaced and keeps
// any new replacement from starting, for good; gives up after bound (false then). A
// stop calls it last, so that it never ends the process between an entry's write and
// its rename.
bool HoldCacheWrites(std::chrono::milliseconds bound);

}  // namespace tolvex
