// Fixtures of the issuer tests: a scratch cache directory, a recorder of validation
// certificates filed and unfiled, and leaf certificates for a name and key.
#pragma once

#include <openssl/x509v3.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ca_client/test_keys.h"
#include "certificates/crypto.h"

namespace tolvex::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tolvex-ca-client-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ + "/" + name, std::ios::binary) << content;
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(path_ + "/" + name); }

 private:
  std::string path_;
};

// Records what the issuer files and unfiles as validation certificates.
class ChallengeRecorder {
 public:
  void Put(const std::string& name) {
    std::lock_guard lock(mu_);
    puts_.push_back(name);
  }
  void Remove(const std::string& name) {
    std::lock_guard lock(mu_);
    removes_.push_back(name);
    cv_.notify_all();
  }
  std::vector<std::string> puts() const {
    std::lock_guard lock(mu_);
    return puts_;
  }
  // The removals once as many as the puts have come, or after 5 seconds.
  std::vector<std::string> AwaitRemoves() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return removes_.size() >= puts_.size(); });
    return removes_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> puts_, removes_;
};

// A leaf certificate for name carrying key, signed by a throw-away issuer key.
inline Der MakeLeaf(const std::string& name, const PKey& key) {
  PKey issuer = testing::EcKey("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 90 * 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_pubkey(cert, key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, ("DNS:" + name).c_str());
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(cert, issuer.get(), EVP_sha256());
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  Der out(der, der + len);
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

}  // namespace tolvex::testing
