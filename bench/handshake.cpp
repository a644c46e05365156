// tolvex-hscost: the server side's CPU per full handshake, client and server in one
// thread over memory BIOs (like tolvex-inmem), with the server either made by tolvex's
// own TlsContext and its callbacks, or made step by step so that each per-handshake call
// and context setting can be switched on alone and its cost read.
//
//   tolvex-hscost [--seconds S | --handshakes N] [--repeat N] SERVER [/ SERVER]...
//   SERVER: real | plain [SETTING]...
//
// "real": SSL objects from TlsContext::native(), each with its TlsHandshakeState and a
// certificate source that answers at once, as a connection makes them.
// "plain": OpenSSL's defaults with the certificate on the context and the one suite the
// client offers, plus each SETTING named (see kSettings below).
//
// The client offers what bench/load.cpp offers: TLS 1.2, ECDHE-ECDSA-AES128-GCM-SHA256,
// P-256, ECDSA+SHA256, a server name, no tickets. Prints one line per repeat: the
// server's microseconds of CPU (this thread's CPU time in its own calls) per handshake.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "certificates/served_certificate.h"
#include "serving/detail/tls_handshake.h"
#include "serving/detail/tls_hello.h"
#include "serving/tls_context.h"

namespace {

using namespace tolvex;
using Clock = std::chrono::steady_clock;

// This thread's CPU time: a neighbour taking the core for a while does not count.
std::chrono::nanoseconds ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "tolvex-hscost: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

ServedCertificatePtr MakeCertificate() {
  PKey key = AdoptPKey(EVP_EC_gen("P-256"));
  X509Ptr cert = AdoptX509(X509_new());
  if (!key || !cert) Fail("key");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 90L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench.test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) Fail("sign");
  unsigned char* der = nullptr;
  int length = i2d_X509(cert.get(), &der);
  Der bytes(der, der + length);
  OPENSSL_free(der);
  Result<ServedCertificatePtr> served = MakeServedCertificate({std::move(bytes)}, key, cert);
  if (!served) Fail("served certificate");
  return *served;
}

// ---- The "plain" server and its switchable settings.

struct Settings {
  bool hello = false;       // the hello read and checked as tolvex does (extensions copied, parsed)
  bool version = false;     // min and max version pinned per SSL
  bool sslCert = false;     // SSL_use_cert_and_key per SSL (else once on the context)
  bool ciphers = false;     // SSL_set_cipher_list per SSL (the usable list's text)
  bool sigalgs = false;     // SSL_set1_sigalgs_list per SSL (text)
  bool sigalgsBin = false;  // SSL_set1_sigalgs per SSL (NID pairs)
  bool ctxSwitch = false;   // SSL_set_SSL_CTX per SSL to a context prepared with cert and suites
  bool secLevel0 = false;   // security level 0 on the context
  bool groups = false;      // P-256:P-384:P-521 on the context (else OpenSSL's default)
  bool allSuites = false;   // every suite of ours on the context (else the one the client offers)
  bool options = false;     // tolvex's context options (no EMS, no ETM, server preference...)
  bool modes = false;       // release buffers, partial writes, read ahead
};

struct SettingName {
  const char* name;
  bool Settings::*flag;
};
constexpr SettingName kSettings[] = {
    {"hello", &Settings::hello},          {"version", &Settings::version},
    {"ssl-cert", &Settings::sslCert},     {"ciphers", &Settings::ciphers},
    {"sigalgs", &Settings::sigalgs},      {"sigalgs-bin", &Settings::sigalgsBin},
    {"ctx-switch", &Settings::ctxSwitch}, {"seclevel0", &Settings::secLevel0},
    {"groups", &Settings::groups},        {"all-suites", &Settings::allSuites},
    {"options", &Settings::options},      {"modes", &Settings::modes},
};

struct Plain {
  Settings set;
  ServedCertificatePtr cert;
  SSL_CTX* prepared = nullptr;  // for ctx-switch
  std::string usableText;
};

int PlainHello(SSL* ssl, int*, void* arg) {
  auto* p = static_cast<Plain*>(arg);
  const Settings& s = p->set;
  ClientHelloFacts facts;
  if (s.hello) {
    std::optional<ClientHelloParts> parts = HelloPartsOf(ssl);
    if (!parts) return SSL_CLIENT_HELLO_ERROR;
    Result<ClientHelloFacts> read = ReadClientHello(*parts);
    if (!read) return SSL_CLIENT_HELLO_ERROR;
    facts = std::move(*read);
  }
  if (s.version && (SSL_set_min_proto_version(ssl, TLS1_2_VERSION) != 1 ||
                    SSL_set_max_proto_version(ssl, TLS1_2_VERSION) != 1)) {
    return SSL_CLIENT_HELLO_ERROR;
  }
  if (s.ctxSwitch && SSL_set_SSL_CTX(ssl, p->prepared) == nullptr) return SSL_CLIENT_HELLO_ERROR;
  if (s.sslCert) {
    const ServedCertificate& c = *p->cert;
    if (SSL_use_cert_and_key(ssl, c.certs[0].get(), c.privateKey.get(), nullptr, 1) != 1) {
      return SSL_CLIENT_HELLO_ERROR;
    }
  }
  if (s.ciphers) {
    std::vector<CipherSuite> usable = UsableSuites(AllCipherSuites(), KeyKind::kEcdsa, true, kTls12);
    if (SSL_set_cipher_list(ssl, CipherListText(usable).c_str()) != 1) return SSL_CLIENT_HELLO_ERROR;
  }
  if (s.sigalgs && SSL_set1_sigalgs_list(ssl, "ECDSA+SHA256") != 1) return SSL_CLIENT_HELLO_ERROR;
  if (s.sigalgsBin) {
    int pairs[] = {NID_sha256, EVP_PKEY_EC};
    if (SSL_set1_sigalgs(ssl, pairs, 2) != 1) return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

void ApplyContextSettings(SSL_CTX* ctx, const Settings& s) {
  if (s.secLevel0) SSL_CTX_set_security_level(ctx, 0);
  if (s.groups && SSL_CTX_set1_groups_list(ctx, "P-256:P-384:P-521") != 1) Fail("groups");
  std::string suites =
      s.allSuites ? CipherListText(AllCipherSuites()) : std::string("ECDHE-ECDSA-AES128-GCM-SHA256");
  if (SSL_CTX_set_cipher_list(ctx, suites.c_str()) != 1) Fail("cipher list");
  ERR_clear_error();
  if (s.options) {
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION |
                                 SSL_OP_NO_COMPRESSION | SSL_OP_NO_EXTENDED_MASTER_SECRET |
                                 SSL_OP_NO_ENCRYPT_THEN_MAC | SSL_OP_IGNORE_UNEXPECTED_EOF);
  }
  if (s.modes) {
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE);
    SSL_CTX_set_read_ahead(ctx, 1);
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
}

SSL_CTX* PlainContext(Plain& p) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) Fail("context");
  ApplyContextSettings(ctx, p.set);
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  const ServedCertificate& c = *p.cert;
  if (!p.set.sslCert && !p.set.ctxSwitch &&
      SSL_CTX_use_cert_and_key(ctx, c.certs[0].get(), c.privateKey.get(), nullptr, 1) != 1) {
    Fail("certificate");
  }
  if (p.set.ctxSwitch) {
    p.prepared = SSL_CTX_new(TLS_server_method());
    if (p.prepared == nullptr) Fail("context");
    ApplyContextSettings(p.prepared, p.set);
    std::vector<CipherSuite> usable = UsableSuites(AllCipherSuites(), KeyKind::kEcdsa, true, kTls12);
    if (SSL_CTX_set_cipher_list(p.prepared, CipherListText(usable).c_str()) != 1 ||
        SSL_CTX_use_cert_and_key(p.prepared, c.certs[0].get(), c.privateKey.get(), nullptr, 1) != 1) {
      Fail("prepared context");
    }
  }
  SSL_CTX_set_client_hello_cb(ctx, &PlainHello, &p);
  return ctx;
}

// ---- The client and the measuring loop.

SSL_CTX* ClientContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) Fail("client context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256") != 1 ||
      SSL_CTX_set1_groups_list(ctx, "P-256") != 1 || SSL_CTX_set1_sigalgs_list(ctx, "ECDSA+SHA256") != 1) {
    Fail("client settings");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  return ctx;
}

// One way of making the server: its context and what each SSL gets before the handshake.
struct Server {
  std::string label;
  std::unique_ptr<TlsContext> context;  // "real"
  std::unique_ptr<Plain> plain;         // "plain"
  SSL_CTX* ctx = nullptr;
  std::chrono::nanoseconds cpu{};
  long long handshakes = 0;
};

// One full handshake; the server's CPU time goes to server.cpu.
void Handshake(Server& server, SSL_CTX* clientCtx) {
  std::chrono::nanoseconds t = ThreadCpu();
  SSL* s = SSL_new(server.ctx);
  if (s == nullptr) Fail("SSL_new");
  std::unique_ptr<TlsHandshakeState> hs;
  if (server.context) {
    hs = std::make_unique<TlsHandshakeState>();
    const CertificateSource& source = server.context->certificates();
    hs->lookUp = [&source](const ClientHelloSummary& hello) { return source(hello, {}); };
    SSL_set_app_data(s, hs.get());
  }
  server.cpu += ThreadCpu() - t;
  SSL* client = SSL_new(clientCtx);
  BIO *serverBio = nullptr, *clientBio = nullptr;
  BIO_new_bio_pair(&serverBio, 0, &clientBio, 0);
  SSL_set_bio(s, serverBio, serverBio);
  SSL_set_bio(client, clientBio, clientBio);
  SSL_set_accept_state(s);
  SSL_set_connect_state(client);
  SSL_set_tlsext_host_name(client, "bench.test");
  bool serverDone = false, clientDone = false;
  for (int rounds = 0; (!serverDone || !clientDone) && rounds < 20; ++rounds) {
    if (!clientDone) clientDone = SSL_do_handshake(client) == 1;
    if (!serverDone) {
      t = ThreadCpu();
      serverDone = SSL_do_handshake(s) == 1;
      server.cpu += ThreadCpu() - t;
    }
  }
  if (!serverDone || !clientDone) Fail("handshake failed");
  if (SSL_session_reused(client)) Fail("a handshake was resumed");
  SSL_free(client);
  t = ThreadCpu();
  SSL_free(s);
  hs.reset();
  server.cpu += ThreadCpu() - t;
  ++server.handshakes;
}

Server MakeServer(const std::vector<std::string>& words, const ServedCertificatePtr& cert) {
  Server server;
  for (const std::string& w : words) server.label += (server.label.empty() ? "" : " ") + w;
  if (words[0] == "real") {
    if (words.size() != 1) Fail("real takes no settings");
    auto made = TlsContext::New([cert](const ClientHelloSummary&, CertificateReady) {
      return std::optional<Result<ServedCertificatePtr>>(Result<ServedCertificatePtr>(cert));
    });
    if (!made) Fail("TlsContext");
    server.context = std::move(*made);
    server.ctx = server.context->native();
    return server;
  }
  if (words[0] != "plain") Fail("a server is \"real\" or \"plain [SETTING]...\"");
  server.plain = std::make_unique<Plain>();
  server.plain->cert = cert;
  for (std::size_t i = 1; i < words.size(); ++i) {
    auto found = std::find_if(std::begin(kSettings), std::end(kSettings),
                              [&](const SettingName& s) { return words[i] == s.name; });
    if (found == std::end(kSettings)) Fail(("unknown setting " + words[i]).c_str());
    server.plain->set.*(found->flag) = true;
  }
  server.ctx = PlainContext(*server.plain);
  return server;
}

}  // namespace

// Servers are separated by "/" and take turns in slices of 50 ms, so that every one of
// them sees the same machine; each repeat prints every server's figure.
int main(int argc, char** argv) {
  double seconds = 3;
  int repeat = 3;
  long long count = 0;  // a fixed number of handshakes per server instead (for callgrind)
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0)
      seconds = std::atof(argv[i + 1]);
    else if (std::strcmp(argv[i], "--repeat") == 0)
      repeat = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--handshakes") == 0)
      count = std::atoll(argv[i + 1]);
    else
      break;
  }
  std::vector<std::vector<std::string>> groups(1);
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "/") == 0)
      groups.emplace_back();
    else
      groups.back().emplace_back(argv[i]);
  }
  if (groups.back().empty()) {
    std::fprintf(stderr,
                 "usage: tolvex-hscost [--seconds S | --handshakes N] [--repeat N] SERVER [/ SERVER]...\n"
                 "  SERVER: real | plain [SETTING]...\n");
    return 1;
  }
  ServedCertificatePtr cert = MakeCertificate();
  SSL_CTX* clientCtx = ClientContext();
  std::vector<Server> servers;
  for (const auto& words : groups) servers.push_back(MakeServer(words, cert));

  const auto slice = std::chrono::milliseconds(50);
  for (int r = 0; r < repeat; ++r) {
    for (Server& s : servers) {
      s.cpu = {};
      s.handshakes = 0;
    }
    auto end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    if (count > 0) {
      for (Server& s : servers) {
        for (long long n = 0; n < count; ++n) Handshake(s, clientCtx);
      }
    }
    while (count == 0 && Clock::now() < end) {
      for (Server& s : servers) {
        auto sliceEnd = Clock::now() + slice;
        while (Clock::now() < sliceEnd) Handshake(s, clientCtx);
      }
    }
    for (const Server& s : servers) {
      std::printf(
          "%-60s %8.1f us/handshake (%lld)\n", s.label.c_str(),
          std::chrono::duration<double, std::micro>(s.cpu).count() / static_cast<double>(s.handshakes),
          s.handshakes);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  for (Server& s : servers) {
    if (s.plain) {
      SSL_CTX_free(s.ctx);
      SSL_CTX_free(s.plain->prepared);
    }
  }
  SSL_CTX_free(clientCtx);
  return 0;
}
