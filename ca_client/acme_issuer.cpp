#include "ca_client/detail/acme_issuer.h"

#include <openssl/x509.h>

namespace tolvex {

TaskGroup::~TaskGroup() {
  std::lock_guard lock(mu_);
  for (Task& t : tasks_) t.thread.join();
}

void TaskGroup::Start(std::function<void()> task) {
  std::lock_guard lock(mu_);
  // Reap the tasks that have ended so the list stays short.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([task = std::move(task), done] {
                          task();
                          done->store(true);
                        }),
                        done});
}

AcmeIssuer::AcmeIssuer(AcmeIssuerSettings settings) : settings_(std::move(settings)) {}

Result<PKey> AcmeIssuer::LoadAccountKey(const Deadline& deadline) {
  auto content = settings_.cache.Read(deadline, kAccountKeyEntry);
  if (!content && content.error() == errNoEntry()) {
    auto key = GenerateP256Key();
    if (!key) return key.error();
    unsigned char* der = nullptr;
    int len = i2d_PrivateKey(key->get(), &der);  // SEC 1 ECPrivateKey for an EC key
    if (len <= 0) return Error("encode account key: " + OpenSslErrorText());
    Der bytes(der, der + len);
    OPENSSL_free(der);
    if (Error err =
            settings_.cache.Write(deadline, kAccountKeyEntry, EncodePemBlock("EC PRIVATE KEY", bytes)))
      return err;
    return key;
  }
  if (!content) return content.error();
  auto block = DecodePemBlock(*content);
  if (!block || block->type.find("PRIVATE") == std::string::npos)
    return Error(std::string("invalid account key in cache entry \"") + kAccountKeyEntry + "\"");
  return DecodePrivateKey(block->bytes);
}

Result<std::shared_ptr<CaClient>> AcmeIssuer::RegisteredClient(const Deadline& deadline) {
  std::lock_guard lock(clientMu_);
  if (client_) return client_;
  auto key = LoadAccountKey(deadline);
  if (!key) return key.error();
  auto client = std::make_shared<CaClient>(*key, settings_.client);
  auto account = client->RegisterAccount(deadline, CaAccount{}, settings_.prompt);
  if (!account) {
    const CaError* caError = account.error().detail<CaError>();
    // 409: the authority knows this key already, which is as good as registered.
    if (caError == nullptr || caError->status != 409) return account.error();
  }
  client_ = client;
  return client;
}

Error AcmeIssuer::AuthorizeName(const Deadline& deadline, const std::string& name) {
  auto client = RegisteredClient(deadline);
  if (!client) return client.error();
  CaClient& ca = **client;
  auto authz = ca.RequestAuthorization(deadline, name);
  if (!authz) return authz.error();
  if (authz->status == "valid") return {};
  const CaChallenge* challenge = ChooseChallenge(authz->challenges);
  if (challenge == nullptr) return Error("no supported challenge type offered for \"" + name + "\"");
  auto cert = ca.MakeChallengeCert(challenge->type, challenge->token);
  if (!cert) return cert.error();
  settings_.putChallengeCert(deadline, cert->validationName, cert->cert);

  // From here on, however this ends, the validation certificate is removed by a
  // task of its own that nobody waits for.
  struct RemoveOnExit {
    AcmeIssuer* issuer;
    std::string name;
    ~RemoveOnExit() {
      issuer->removals_.Start(
          [remove = issuer->settings_.removeChallengeCert, name = name] { remove(name); });
    }
  } removeOnExit{this, cert->validationName};

  if (auto answered = ca.AnswerChallenge(deadline, *challenge); !answered) return answered.error();
  auto valid = ca.PollAuthorization(deadline, authz->url);
  if (!valid) return valid.error();
  return {};
}

Result<IssuedCertificate> AcmeIssuer::ObtainCertificate(const Deadline& deadline, const PKey& key,
                                                        const std::string& name, const X509* /*replaces*/) {
  if (Error err = AuthorizeName(deadline, name)) return err;
  auto client = RegisteredClient(deadline);
  if (!client) return client.error();
  auto csr = BuildCsr(key, name);
  if (!csr) return csr.error();
  auto issued = (*client)->RequestCertificate(deadline, *csr);
  if (!issued) return issued.error();
  auto leaf = ValidateChain(name, issued->chain, key);
  if (!leaf) return leaf.error();
  return IssuedCertificate{std::move(issued->chain), std::move(*leaf)};
}

std::unique_ptr<CertificateIssuer> NewAcmeIssuer(CertCache cache, ChallengeCerts& challengeCerts,
                                                 TermsPrompt prompt) {
  AcmeIssuerSettings settings{
      .cache = std::move(cache),
      .putChallengeCert =
          [&challengeCerts](const Deadline& deadline, const std::string& name, ServedCertificatePtr cert) {
            challengeCerts.PutChallengeCert(deadline, name, std::move(cert));
          },
      .removeChallengeCert =
          [&challengeCerts](const std::string& name) { challengeCerts.RemoveChallengeCert(name); },
      .putAlpnCert =
          [&challengeCerts](const Deadline& deadline, const std::string& name, ServedCertificatePtr cert) {
            challengeCerts.PutAlpnCert(deadline, name, std::move(cert));
          },
      .removeAlpnCert = [&challengeCerts](const std::string& name) { challengeCerts.RemoveAlpnCert(name); },
      .prompt = std::move(prompt),
      .client = {},
  };
  return std::make_unique<AcmeIssuer>(std::move(settings));
}

}  // namespace tolvex
