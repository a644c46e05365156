#include "tolvex_server.h"

#include "ask_endpoint.h"
#include "base/log.h"
#include "ca_client/ca_client.h"
#include "certificates/certificates.h"
#include "serving/access_log.h"
#include "serving/serving.h"
#include "store/store.h"

namespace tolvex {

Error TolvexServer::HostPolicy(const Deadline&, const std::string& host) const {
  if (pairs.find(host) != pairs.end()) return {};
  return errInvalidHost;
}

namespace {

// The etcd store the options ask for; a file that cannot be used ends the process.
std::shared_ptr<EtcdStore> StartEtcdStore(const TolvexServer& server) {
  EtcdSettings settings{
      .endpoints = server.etcdEndpoints,
      .prefix = server.etcdPrefix,
      .caFile = server.etcdCaFile,
      .certFile = server.etcdCertFile,
      .keyFile = server.etcdKeyFile,
  };
  if (!server.etcdAuthFile.empty()) {
    Result<std::pair<std::string, std::string>> auth = ReadEtcdAuthFile(server.etcdAuthFile);
    if (!auth) Fatal("--etcd-auth: " + auth.error().text());
    settings.user = auth->first;
    settings.password = auth->second;
  }
  if (!server.storeKeyFile.empty()) {
    Result<StoreKey> key = ReadStoreKeyFile(server.storeKeyFile);
    if (!key) Fatal("--store-key: " + key.error().text());
    settings.storeKey = *key;
  } else {
    Log("etcd: no --store-key, so private keys are stored in etcd in clear under \"" + server.etcdPrefix + "\"");
  }
  return EtcdStore::Start(std::move(settings));
}

}  // namespace

void TolvexServer::Start() const {
  SetLogFormat(logJson ? LogFormat::kJson : LogFormat::kText);
  if (!accessLog.empty()) StartAccessLog(accessLog);
  // These records are shared by every task and live until the process ends.
  std::shared_ptr<EtcdStore> etcd = etcdEndpoints.empty() ? nullptr : StartEtcdStore(*this);
  CertCache cache = etcd ? CertCache(etcd->backend()) : CertCache(cacheDir);
  ChallengeCerts challengeCerts(cache);
  AcmeOptions acme{.directoryUrl = acmeDirectory, .email = acmeEmail, .eab = std::nullopt, .profile = acmeProfile};
  if (!acmeEabFile.empty()) {
    Result<ExternalAccountBinding> eab = ReadExternalAccountBinding(acmeEabFile);
    if (!eab) Fatal("--acme-eab: " + eab.error().text());
    acme.eab = std::move(*eab);
  }
  std::unique_ptr<CertificateIssuer> issuer =
      NewAcmeIssuer(cache, challengeCerts, [](const std::string&) { return true; }, std::move(acme));
  // The names in force: the command line's, and the names file's as reloads change them.
  NameSources sources(pairs, namesAtStart.pairs, !askUrl.empty());
  LiveHostTable& hosts = sources.live();
  if (!namesFile.empty()) {
    Log(FormatMessage("names file %s applied: %s names, %s added, 0 removed, 0 changed",
                      {namesFile, std::to_string(namesAtStart.pairs.size()), std::to_string(namesAtStart.pairs.size())}));
    WatchNamesFile(namesFile, pairs, !askUrl.empty(), namesAtStart, sources);
  }
  if (etcd) {
    // etcd away keeps the names in force: the watch tells nothing until it is back.
    etcd->WatchHosts([&sources](const std::map<std::string, std::string>& hosts) {
      NameChanges changes = sources.SetEtcd(hosts);
      if (changes.added + changes.removed + changes.changed == 0) return;
      Log(FormatMessage("etcd hosts applied: %s added, %s removed, %s changed",
                        {std::to_string(changes.added), std::to_string(changes.removed), std::to_string(changes.changed)}));
    });
  }
  // A name that only a pattern matches gets a certificate once the ask endpoint says yes.
  std::unique_ptr<AskEndpoint> ask = askUrl.empty() ? nullptr : std::make_unique<AskEndpoint>(askUrl);
  CertManager manager(CertManager::Settings{
      .cache = cache,
      .hostPolicy = [this, &hosts, &ask](const Deadline&, const std::string& host) -> Error {
        bool byPattern = false;
        if (!hosts.Current()->Route(host, &byPattern)) return errInvalidHost;
        if (!byPattern) return {};
        return ask ? ask->Ask(host, errInvalidHost) : errInvalidHost;
      },
      .issuer = issuer.get(),
      .challengeCerts = &challengeCerts,
      .issuanceLock = etcd ? &etcd->issuanceLock() : nullptr,
      .renewalWithdrawn = [&hosts](const std::string& name) { return hosts.Current()->withdrawn.contains(name); },
      .maxHeldCertificates = maxHeldCertificates,
      .maxOrders = maxOrders,
      .maxWaitingPerName = maxWaitingPerName,
  });
  Result<std::unique_ptr<TlsContext>> tls = TlsContext::New(
      [&manager](const ClientHelloSummary& hello, CertificateReady done) {
        return manager.CertificateForHello(hello, std::move(done));
      },
      TlsVersions{.min = tlsMin, .max = tlsMax});
  if (!tls) Fatal("TLS settings: " + tls.error().text());
  // Sockets handed over by the service manager replace the default address; addresses
  // given with --bind are listened on as well.
  Result<std::vector<ActivatedSocket>> activated = TakeActivatedSockets();
  if (!activated) Fatal("Socket activation: " + activated.error().text());
  Serve(activated->empty() || anyCustomBindAddresses ? bindAddrs : std::vector<std::string>{}, *activated,
        hosts, **tls,
        RelayLimits{.halfClose = halfCloseTimeout,
                    .idle = idleTimeout.value_or(std::chrono::milliseconds::zero()),
                    .proxyProtocol = proxyProtocol,
                    .upstreamDownTime = upstreamDownTime},
        AcceptLimits{.maxConnections = maxConnections, .maxConnectionsPerClient = maxConnectionsPerClient},
        threads, drainTimeout, metricsAddr, metricsPerNameLimit);
}

}  // namespace tolvex
