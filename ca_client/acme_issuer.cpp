/*
 * Obtains a certificate for one DNS name from an ACME authority, by an RFC 8555 order or by the
 * older authorize-then-request exchange, as the fetched directory decides. Both routes start at
 * RegisteredClient, which takes the account key from the cache or creates it, builds the shared
 * CaClient and registers it. Control of a name is proved by filing a validation certificate
 * through the settings' callbacks, answering the challenge and polling the authorization; the
 * certificate is unfiled on the way out. clientMu_ guards client_ and registered_, and the
 * exchange after registration runs without it. Either route returns a chain only after
 * ValidateChain accepts it.
 */
#include "ca_client/detail/acme_issuer.h"

#include <openssl/x509.h>
#include <strings.h>

#include <algorithm>

namespace tolvex {

AcmeIssuer::AcmeIssuer(AcmeIssuerSettings settings) : settings_(std::move(settings)) {}

Result<PKey> AcmeIssuer::LoadAccountKey(const Deadline& deadline) {
  auto content = settings_.cache.Read(deadline, kAccountKeyEntry);
  // Only a missing entry leads to a new key. Any other read error is returned, because generating
  // a key then could overwrite an account key that is still there.
  if (!content && content.error() == errNoEntry()) {
    auto key = GenerateP256Key();
    if (!key) return key.error();
    // Starting from null makes OpenSSL allocate the buffer and set der to its start, so the bytes
    // are copied out and the buffer is then released with OPENSSL_free.
    unsigned char* der = nullptr;
    int len = i2d_PrivateKey(key->get(), &der);  // SEC 1 ECPrivateKey for an EC key
    if (len <= 0) return Error("encode account key: " + OpenSslErrorText());
    Der bytes(der, der + len);
    OPENSSL_free(der);
    // The key is stored before it is handed out. A key that was registered but not kept would
    // leave the next start to create a second account.
    if (Error err =
            settings_.cache.Write(deadline, kAccountKeyEntry, EncodePemBlock("EC PRIVATE KEY", bytes)))
      return err;
    return key;
  }
  if (!content) return content.error();
  auto block = DecodePemBlock(*content);
  // The substring test takes the "EC PRIVATE KEY" written above as well as "PRIVATE KEY" and "RSA
  // PRIVATE KEY"; DecodePrivateKey then has to make sense of the bytes.
  if (!block || block->type.find("PRIVATE") == std::string::npos)
    return Error(std::string("invalid account key in cache entry \"") + kAccountKeyEntry + "\"");
  return DecodePrivateKey(block->bytes);
}

// The caller holds clientMu_. Keeping the lock out of this method lets RegisteredClient build the
// client and register it under one lock. A failed key load leaves client_ empty, so the next call
// tries again.
Result<std::shared_ptr<CaClient>> AcmeIssuer::ClientLocked(const Deadline& deadline) {
  if (client_) return client_;
  auto key = LoadAccountKey(deadline);
  if (!key) return key.error();
  client_ = std::make_shared<CaClient>(*key, settings_.client);
  return client_;
}

// Gives the client without registering it, which is enough for reading the directory. The returned
// shared_ptr stays usable even if RegisteredClient drops client_ after a failed registration.
Result<std::shared_ptr<CaClient>> AcmeIssuer::Client(const Deadline& deadline) {
  std::lock_guard lock(clientMu_);
  return ClientLocked(deadline);
}

// Runs with clientMu_ held by RegisteredClient. An RFC 8555 authority answers a known key with its
// existing account, so that branch has no conflict to handle; the older protocol reports a known
// key as 409, which is dealt with below.
Error AcmeIssuer::Register(const Deadline& deadline, CaClient& ca) {
  auto dir = ca.FetchDirectory(deadline);
  if (!dir) return dir.error();
  std::vector<std::string> contacts;
  if (!settings_.email.empty()) contacts.push_back("mailto:" + settings_.email);
  if (dir->protocol == AcmeProtocol::kRfc8555) {
    // The terms are agreed as the prompt says; an authority without terms gets true.
    bool agreed = dir->termsUrl.empty() || !settings_.prompt || settings_.prompt(dir->termsUrl);
    // A refusal by the prompt is sent as false and does not end the attempt here: the authority
    // decides what to do with it. eab points into settings_, so nothing is copied for the call.
    auto account = ca.NewAccount(deadline, CaClient::NewAccountRequest{
                                               .contacts = std::move(contacts),
                                               .termsOfServiceAgreed = agreed,
                                               .eab = settings_.eab ? &*settings_.eab : nullptr,
                                           });
    return account ? Error() : account.error();
  }
  auto account = ca.RegisterAccount(deadline, CaAccount{.contacts = std::move(contacts)}, settings_.prompt);
  if (account) return {};
  // The detail is null when the error carries no answer from the authority. Such an error, and any
  // status but 409, is returned unchanged.
  const CaError* caError = account.error().detail<CaError>();
  if (caError == nullptr || caError->status != 409) return account.error();
  // 409: the authority knows this key already. The registration that made it may not
  // have got as far as agreeing to the terms (a process stopped in between), and such an
  // account is refused everything else: the account is read back from the URL the
  // refusal gives and the terms agreed now if they were not. Without a URL it is taken
  // as it is.
  std::optional<std::string> url = caError->headers.Get("Location");
  if (!url || url->empty()) return {};
  auto completed = ca.CompleteRegistration(deadline, *url, settings_.prompt);
  return completed ? Error() : completed.error();
}

// The lock is held across the network calls of Register, so callers arriving together wait and
// find registered_ set instead of registering again. registered_ is set only on success.
Result<std::shared_ptr<CaClient>> AcmeIssuer::RegisteredClient(const Deadline& deadline) {
  std::lock_guard lock(clientMu_);
  auto client = ClientLocked(deadline);
  if (!client) return client.error();
  if (registered_) return client;
  if (Error err = Register(deadline, **client)) {
    client_.reset();  // the next attempt starts over from the directory
    return err;
  }
  registered_ = true;
  return client;
}

namespace {

// Unfiles a validation certificate when it goes out of scope, however the exchange
// ends, by a task of its own that nobody waits for.
class RemoveOnExit {
 public:
  // tasks is kept by reference and must outlive this object. The callback and the name are owned
  // here because the removal may run after the caller's scope has ended.
  RemoveOnExit(WorkGroup& tasks, std::function<void(const std::string&)> remove, std::string name)
      : tasks_(tasks), remove_(std::move(remove)), name_(std::move(name)) {}
  // A copy would unfile the name when it went out of scope, possibly while the exchange still
  // needed the certificate.
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    // The task owns what it uses and does not refer to this object, which is gone by the time a
    // worker runs it.
    auto task = [remove = std::move(remove_), name = std::move(name_)] { remove(name); };
    // Refused (no worker to be had, or the issuer going away): it then runs here.
    if (!tasks_.Post(Lane::kLong, task)) task();
  }

 private:
  WorkGroup& tasks_;
  std::function<void(const std::string&)> remove_;
  std::string name_;
};

}  // namespace

// The older protocol's proof of control. The local client keeps the CaClient alive for as long as
// ca is used.
Error AcmeIssuer::AuthorizeName(const Deadline& deadline, const std::string& name) {
  auto client = RegisteredClient(deadline);
  if (!client) return client.error();
  CaClient& ca = **client;
  auto authz = ca.RequestAuthorization(deadline, name);
  if (!authz) return authz.error();
  // A name the account has already proved needs no challenge, so no certificate is filed for it.
  if (authz->status == "valid") return {};
  const CaChallenge* challenge = ChooseChallenge(authz->challenges);
  if (challenge == nullptr) return Error("no supported challenge type offered for \"" + name + "\"");
  auto cert = ca.MakeChallengeCert(challenge->type, challenge->token);
  if (!cert) return cert.error();
  settings_.putChallengeCert(deadline, cert->validationName, cert->cert);

  // Created right after the filing, so the returns below unfile the certificate whether the answer
  // or the poll fails or succeeds.
  RemoveOnExit removeOnExit(removals_, settings_.removeChallengeCert, cert->validationName);

  if (auto answered = ca.AnswerChallenge(deadline, *challenge); !answered) return answered.error();
  auto valid = ca.PollAuthorization(deadline, authz->url);
  if (!valid) return valid.error();
  return {};
}

Error AcmeIssuer::AuthorizeByAlpn(const Deadline& deadline, CaClient& ca, const std::string& url,
                                  const std::string& name) {
  auto authz = ca.FetchAuthorization(deadline, url);
  if (!authz) return authz.error();
  if (authz->status == "valid") return {};
  // DNS names compare without regard to case, so "Example.com" matches "example.com". The check
  // comes before anything is filed, since the certificate below is made for name and not for the
  // identifier in the reply.
  if (authz->identifier.type != "dns" || strcasecmp(authz->identifier.value.c_str(), name.c_str()) != 0)
    return Error("authorization " + url + " is for \"" + authz->identifier.value + "\", not \"" + name +
                 "\"");
  // A challenge can be answered only while the authorization is pending; an "expired" one, for
  // example, is reported here and not polled.
  if (authz->status != "pending")
    return Error("authorization for \"" + name + "\" is \"" + authz->status + "\"");
  // The loop keeps the first tls-alpn-01 challenge and goes on collecting types for the error
  // text, such as "http-01, dns-01". challenge points into authz, which must stay alive and
  // unchanged.
  const CaChallenge* challenge = nullptr;
  std::string offered;
  for (const CaChallenge& c : authz->challenges) {
    if (c.type == "tls-alpn-01" && challenge == nullptr) challenge = &c;
    offered += (offered.empty() ? "" : ", ") + c.type;
  }
  if (challenge == nullptr)
    return Error("the authority offers no tls-alpn-01 challenge for \"" + name +
                 "\" (offered: " + (offered.empty() ? "none" : offered) + ")");
  if (challenge->url.empty() || challenge->token.empty())
    return Error("the tls-alpn-01 challenge for \"" + name + "\" lacks its url or token");
  auto cert = ca.MakeAlpnCert(name, challenge->token);
  if (!cert) return cert.error();
  // Filed before the challenge is answered: the authority may connect at once.
  settings_.putAlpnCert(deadline, name, *cert);
  RemoveOnExit removeOnExit(removals_, settings_.removeAlpnCert, name);

  // A challenge already under way (answered by another process with this account) is
  // only waited for.
  if (challenge->status == "pending")
    if (Error err = ca.StartChallenge(deadline, challenge->url)) return err;
  auto valid = ca.PollAuthorization8555(deadline, url);
  if (!valid) return valid.error();
  return {};
}

// Takes the order from whatever state the authority returns it in. One that is "ready" at once,
// because its name is already authorized, skips the authorizations and goes straight to the CSR.
Result<IssuedCertificate> AcmeIssuer::ObtainByOrder(const Deadline& deadline, CaClient& ca,
                                                    const CaDirectory& dir, const PKey& key,
                                                    const std::string& name, const X509* replaces) {
  const std::string& profile = settings_.profile;
  // An unlisted profile is refused before an order is made, with the listed ones named in the
  // error. An empty profile asks for none.
  if (!profile.empty() &&
      std::find(dir.profiles.begin(), dir.profiles.end(), profile) == dir.profiles.end()) {
    std::string offered;
    for (const std::string& p : dir.profiles) offered += (offered.empty() ? "" : ", ") + p;
    return Error("the authority offers no certificate profile \"" + profile + "\" (" +
                 (offered.empty() ? std::string("it offers none") : "offered: " + offered) + ")");
  }
  std::string replacesId;
  if (replaces != nullptr && !dir.renewalInfoUrl.empty()) {
    // A certificate without an authority key identifier is renewed without naming it.
    if (auto id = CertificateId(replaces)) replacesId = *id;
  }
  auto order = ca.NewOrder(deadline, name, profile, replacesId);
  if (!order) return order.error();
  if (order->status == "invalid")
    return Error("new order for \"" + name + "\" is invalid" +
                 (order->error ? ": " + order->error->Text() : ""));
  if (order->status == "pending") {
    if (order->authorizations.empty())
      return Error("order " + order->url + " is pending with no authorizations");
    for (const std::string& url : order->authorizations)
      if (Error err = AuthorizeByAlpn(deadline, ca, url, name)) return err;
    auto ready = ca.PollOrder(deadline, order->url, "ready");
    if (!ready) return ready.error();
    order = std::move(ready);
  }
  // The status is tested again because PollOrder, awaiting "ready", may also return "processing"
  // or "valid". A valid order goes straight to the download.
  if (order->status != "valid") {
    if (order->status != "ready" && order->status != "processing")
      return Error("order " + order->url + " is \"" + order->status + "\"");
    auto csr = BuildCsrWithAltName(key, name);
    if (!csr) return csr.error();
    // Only a ready order is sent the CSR. One in "processing" has been finalized already and is
    // just waited for.
    auto valid = order->status == "ready" ? ca.FinalizeOrder(deadline, *order, *csr)
                                          : ca.PollOrder(deadline, order->url, "valid");
    if (!valid) return valid.error();
    order = std::move(valid);
  }
  auto chain = ca.DownloadCertificate(deadline, order->certificateUrl);
  if (!chain) return chain.error();
  auto leaf = ValidateChain(name, *chain, key);
  if (!leaf) return leaf.error();
  return IssuedCertificate{std::move(*chain), std::move(*leaf)};
}

// The directory's protocol picks the route. replaces matters only to an order; the older exchange
// has no use for it.
Result<IssuedCertificate> AcmeIssuer::ObtainCertificate(const Deadline& deadline, const PKey& key,
                                                        const std::string& name, const X509* replaces) {
  auto client = RegisteredClient(deadline);
  if (!client) return client.error();
  auto dir = (*client)->FetchDirectory(deadline);
  if (!dir) return dir.error();
  if (dir->protocol == AcmeProtocol::kRfc8555)
    return ObtainByOrder(deadline, **client, *dir, key, name, replaces);
  if (Error err = AuthorizeName(deadline, name)) return err;
  auto csr = BuildCsr(key, name);
  if (!csr) return csr.error();
  auto issued = (*client)->RequestCertificate(deadline, *csr);
  if (!issued) return issued.error();
  auto leaf = ValidateChain(name, issued->chain, key);
  if (!leaf) return leaf.error();
  return IssuedCertificate{std::move(issued->chain), std::move(*leaf)};
}

// An empty optional means the authority suggests nothing, which is not an error. Client suffices
// here, so asking for a window never registers an account.
Result<std::optional<RenewalWindow>> AcmeIssuer::SuggestedRenewal(const Deadline& deadline,
                                                                  const X509* leaf) {
  auto client = Client(deadline);
  if (!client) return client.error();
  auto dir = (*client)->FetchDirectory(deadline);
  if (!dir) return dir.error();
  if (dir->protocol != AcmeProtocol::kRfc8555 || dir->renewalInfoUrl.empty())
    return std::optional<RenewalWindow>{};
  auto id = CertificateId(leaf);
  if (!id) return std::optional<RenewalWindow>{};  // no identifier, no window: today's rule
  return (*client)->RenewalInfo(deadline, dir->renewalInfoUrl, *id);
}

// The callbacks hold challengeCerts by reference, so it must outlive the issuer and the removals
// the issuer has posted.
std::unique_ptr<CertificateIssuer> NewAcmeIssuer(CertCache cache, ChallengeCerts& challengeCerts,
                                                 TermsPrompt prompt, AcmeOptions options) {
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
      .client = {.directoryUrl = std::move(options.directoryUrl)},
      .email = std::move(options.email),
      .eab = std::move(options.eab),
      .profile = std::move(options.profile),
  };
  return std::make_unique<AcmeIssuer>(std::move(settings));
}

}  // namespace tolvex
