#include "tolvex_server.h"

#include "ca_client/ca_client.h"
#include "certificates/certificates.h"
#include "serving/serving.h"

namespace tolvex {

Error TolvexServer::HostPolicy(const Deadline&, const std::string& host) const {
  if (pairs.find(host) != pairs.end()) return {};
  return errInvalidHost;
}

void TolvexServer::Start() const {
  // These records are shared by every task and live until the process ends.
  CertCache cache(cacheDir);
  ChallengeCerts challengeCerts(cache);
  std::unique_ptr<CertificateIssuer> issuer =
      NewAcmeIssuer(cache, challengeCerts, [](const std::string&) { return true; });
  CertManager manager(CertManager::Settings{
      .cache = cache,
      .hostPolicy = [this](const Deadline& d, const std::string& host) { return HostPolicy(d, host); },
      .issuer = issuer.get(),
      .challengeCerts = &challengeCerts,
  });
  Result<std::unique_ptr<TlsContext>> tls = TlsContext::New(
      [&manager](const ClientHelloSummary& hello, CertificateReady done) {
        return manager.CertificateForHello(hello, std::move(done));
      });
  if (!tls) Fatal("TLS settings: " + tls.error().text());
  Serve(bindAddrs, pairs, **tls,
        RelayLimits{.halfClose = halfCloseTimeout, .idle = idleTimeout.value_or(std::chrono::milliseconds::zero())});
}

}  // namespace tolvex
