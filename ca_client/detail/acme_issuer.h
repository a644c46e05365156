// The issuer behind NewAcmeIssuer: the one registered CA client of the process, the
// account key in the cache, and the exchange that obtains one certificate.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/workers.h"
#include "ca_client/ca_client.h"
#include "ca_client/detail/acme_client.h"
#include "certificates/cert_cache.h"
#include "certificates/cert_manager.h"

namespace tolvex {

// The cache entry of the account key.
inline constexpr const char* kAccountKeyEntry = "acme_account.key";

struct AcmeIssuerSettings {
  CertCache cache;
  // Files and unfiles validation certificates (ChallengeCerts in the process).
  std::function<void(const Deadline&, const std::string&, ServedCertificatePtr)> putChallengeCert;
  std::function<void(const std::string&)> removeChallengeCert;
  // The same for tls-alpn-01 certificates, filed under the name being validated.
  std::function<void(const Deadline&, const std::string&, ServedCertificatePtr)> putAlpnCert;
  std::function<void(const std::string&)> removeAlpnCert;
  TermsPrompt prompt;
  CaClientSettings client;  // the default directory endpoint and HTTPS client when left empty
  // The account and the orders (RFC 8555; the contact serves the draft protocol too).
  std::string email;
  std::optional<ExternalAccountBinding> eab;
  std::string profile;
};

class AcmeIssuer final : public CertificateIssuer {
 public:
  explicit AcmeIssuer(AcmeIssuerSettings settings);
  ~AcmeIssuer() override = default;

  Result<IssuedCertificate> ObtainCertificate(const Deadline& deadline, const PKey& key,
                                              const std::string& name, const X509* replaces) override;
  // The window of renewalInfo when the directory offers it.
  Result<std::optional<RenewalWindow>> SuggestedRenewal(const Deadline& deadline, const X509* leaf) override;

  // The client, made on first use; the account is registered by RegisteredClient.
  Result<std::shared_ptr<CaClient>> Client(const Deadline& deadline);
  // The registered client, made and registered on first use under the client lock.
  Result<std::shared_ptr<CaClient>> RegisteredClient(const Deadline& deadline);
  // The account key from the cache, made and stored when the entry is absent.
  Result<PKey> LoadAccountKey(const Deadline& deadline);
  // Succeeds once the authority holds a valid authorization for name.
  Error AuthorizeName(const Deadline& deadline, const std::string& name);

 private:
  Result<std::shared_ptr<CaClient>> ClientLocked(const Deadline& deadline);
  Error Register(const Deadline& deadline, CaClient& ca);
  // RFC 8555: one order for name, its authorizations, finalize and download.
  Result<IssuedCertificate> ObtainByOrder(const Deadline& deadline, CaClient& ca, const CaDirectory& dir,
                                          const PKey& key, const std::string& name, const X509* replaces);
  // Succeeds once the authorization at url is valid, answering its tls-alpn-01 challenge.
  Error AuthorizeByAlpn(const Deadline& deadline, CaClient& ca, const std::string& url,
                        const std::string& name);

  AcmeIssuerSettings settings_;
  std::mutex clientMu_;
  std::shared_ptr<CaClient> client_;
  bool registered_ = false;
  // Removals of validation certificates, which nobody waits for. Declared last:
  // destroyed first, so running removals finish while the rest lives.
  WorkGroup removals_;
};

}  // namespace tolvex
