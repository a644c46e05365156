#include "tolvex_server.h"

#include <unistd.h>

#include <cstdlib>

#include "ca_client/ca_client.h"
#include "certificates/certificates.h"
#include "serving/serving.h"

namespace tolvex {

const std::string_view kUsageText =
    "\n"
    "Usage:\n"
    "  tolvex [OPTIONS]...\n"
    "\n"
    "Options:\n"
    "  --bind [HOST]:PORT   Change bind address (default: \":443\")\n"
    "                        Specify multiple times to add additional bind addresses.\n"
    "  --cache-dir PATH     Directory for certificate cache (default: .)\n"
    "                        The directory will be created if it doesn't exist.\n"
    "  DNSNAME=UPSTREAM     Listen on DNSNAME, forward connections to tcp:UPSTREAM\n"
    "  --help               Display this message\n";

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  TolvexServer server;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool hasValue = i + 1 < args.size();
    if (arg == "--help") return UsageRequested{};
    if (arg == "--bind" && hasValue) {
      if (!server.anyCustomBindAddresses) {
        server.bindAddrs.clear();
        server.anyCustomBindAddresses = true;
      }
      server.bindAddrs.push_back(args[++i]);
      continue;
    }
    if (arg == "--cache-dir" && hasValue) {
      server.cacheDir = args[++i];
      continue;
    }
    auto eq = arg.find('=');
    if (eq != std::string::npos && arg.find('=', eq + 1) == std::string::npos) {
      server.pairs.insert_or_assign(LowerCaseName(std::string_view(arg).substr(0, eq)), arg.substr(eq + 1));
      continue;
    }
    return RejectedArgument{arg};
  }
  return server;
}

namespace {

// Writes all of text to fd; a failing write is ignored, as nothing could report it.
void WriteAllIgnoringErrors(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

TolvexServer NewTolvexServer(const std::vector<std::string>& args) {
  ParsedCommandLine parsed = ParseCommandLine(args);
  if (std::holds_alternative<UsageRequested>(parsed)) {
    WriteAllIgnoringErrors(STDOUT_FILENO, std::string(kUsageText) + "\n");
    std::_Exit(0);
  }
  if (auto* rejected = std::get_if<RejectedArgument>(&parsed)) {
    WriteAllIgnoringErrors(STDERR_FILENO, "Unknown argument '" + rejected->argument + "' (try --help)\n");
    std::_Exit(1);
  }
  return std::get<TolvexServer>(std::move(parsed));
}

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
  Serve(bindAddrs, pairs, **tls);
}

}  // namespace tolvex
