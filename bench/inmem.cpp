// tolvex-inmem: OpenSSL's own full-handshake rate on one core, client and server in one
// thread over memory BIOs, with no sockets and no event loop: the ceiling a TLS front end
// can reach per core on this machine.
//
//   tolvex-inmem --cert PEM --key PEM [--seconds S]
//
// TLS 1.2, ECDHE-ECDSA-AES128-GCM-SHA256 on P-256, no tickets and no session cache.
// Prints JSON: handshakes per second of the pair, and per second of the time spent in the
// server's own calls (the server-side ceiling).

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

SSL_CTX* Context(bool server, const char* cert, const char* key) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256");
  SSL_CTX_set1_groups_list(ctx, "P-256");
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (server && (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
                 SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1)) {
    ERR_print_errors_fp(stderr);
    std::exit(1);
  }
  return ctx;
}

}  // namespace

int main(int argc, char** argv) {
  const char* cert = nullptr;
  const char* key = nullptr;
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--cert") cert = argv[i + 1];
    else if (arg == "--key") key = argv[i + 1];
    else if (arg == "--seconds") seconds = std::atof(argv[i + 1]);
  }
  if (cert == nullptr || key == nullptr) {
    std::fprintf(stderr, "usage: tolvex-inmem --cert PEM --key PEM [--seconds S]\n");
    return 1;
  }
  SSL_CTX* serverCtx = Context(true, cert, key);
  SSL_CTX* clientCtx = Context(false, nullptr, nullptr);

  long long count = 0;
  Clock::duration serverTime{};
  Clock::time_point start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    SSL* server = SSL_new(serverCtx);
    SSL* client = SSL_new(clientCtx);
    BIO *serverBio = nullptr, *clientBio = nullptr;
    BIO_new_bio_pair(&serverBio, 0, &clientBio, 0);
    SSL_set_bio(server, serverBio, serverBio);
    SSL_set_bio(client, clientBio, clientBio);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    bool serverDone = false, clientDone = false;
    for (int rounds = 0; (!serverDone || !clientDone) && rounds < 20; ++rounds) {
      if (!clientDone) clientDone = SSL_do_handshake(client) == 1;
      if (!serverDone) {
        Clock::time_point t = Clock::now();
        serverDone = SSL_do_handshake(server) == 1;
        serverTime += Clock::now() - t;
      }
    }
    if (!serverDone || !clientDone) {
      ERR_print_errors_fp(stderr);
      return 1;
    }
    ++count;
    SSL_free(server);
    SSL_free(client);
  }
  double total = std::chrono::duration<double>(Clock::now() - start).count();
  double server = std::chrono::duration<double>(serverTime).count();
  std::printf("{\"handshakes\": %lld, \"pair_per_second\": %.1f, \"server_per_second\": %.1f}\n", count,
              static_cast<double>(count) / total, static_cast<double>(count) / server);
  return 0;
}
