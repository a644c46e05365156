// A certificate store shared by several machines on an etcd cluster: the cache backend
// (entries under a key prefix, sealed with the store key when there is one, a watch
// keeping a copy in memory) and the issuance lock (an etcd lock bound to a lease that is
// kept alive while it is held).
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "certificates/cert_cache.h"
#include "certificates/cert_manager.h"

namespace tolvex {

using StoreKey = std::array<unsigned char, 32>;

struct EtcdSettings {
  std::vector<std::string> endpoints;  // members' client URLs, http:// or https://
  std::string prefix = "tolvex/";      // entries under prefix + "cache/", locks under prefix + "lock/"
  std::string caFile;                  // roots for the members' certificates; empty: the system's
  std::string certFile, keyFile;       // client certificate and key; empty: none
  std::string user, password;          // empty user: no authentication
  std::optional<StoreKey> storeKey;    // seals every value; none: values in clear
  std::chrono::seconds lockTtl{60};    // lease of a held lock, kept alive while held
};

// The user (first line) and password (second line) of an authentication file.
Result<std::pair<std::string, std::string>> ReadEtcdAuthFile(const std::string& path);
// A key file of exactly 32 bytes.
Result<StoreKey> ReadStoreKeyFile(const std::string& path);

class EtcdStore {
 public:
  // Starts the watch; a cluster that cannot be reached yet is not an error.
  static std::shared_ptr<EtcdStore> Start(EtcdSettings settings);
  virtual ~EtcdStore() = default;

  virtual std::shared_ptr<CacheBackend> backend() = 0;
  virtual IssuanceLock& issuanceLock() = 0;
  // Watches the keys under prefix + "hosts/" (key prefix + "hosts/NAME", value the
  // upstream text) on a thread of its own: fn gets every key and value under it after
  // the first range (an empty one too) and after each change; while the cluster cannot
  // be reached it is not called. Once per store.
  using HostsFn = std::function<void(const std::map<std::string, std::string>& hosts)>;
  virtual void WatchHosts(HostsFn fn) = 0;
  // Ends the watch (at most about a second) and drops the subscribers.
  virtual void Stop() = 0;
};

}  // namespace tolvex
