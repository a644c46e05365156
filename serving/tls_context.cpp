#include "serving/tls_context.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/names.h"
#include "serving/detail/tls_handshake.h"
#include "serving/detail/tls_hello.h"

namespace tolvex {

namespace {

// Resumed sessions never time out while the process runs: a ticket's session gets
// this lifetime back when it is decrypted (about a century).
constexpr long kSessionForever = 100L * 365 * 24 * 3600;
// The lifetime a TLS 1.3 ticket advertises: the most RFC 8446 allows (a lifetime of 0
// would tell the client to drop the ticket at once).
constexpr long kTls13TicketLifetime = 7L * 24 * 3600;

// The signature schemes of TLS 1.3 connections, whatever the system's OpenSSL settings
// say (TLS 1.2 connections set theirs in the hello callback).
constexpr const char* kTls13SignatureSchemes =
    "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512";

// The key-share groups of TLS 1.3 connections, in our order: a client whose first share
// is of another group gets a HelloRetryRequest for the first of these it supports.
constexpr std::array<int, 3> kTls13Groups{NID_X25519, NID_X9_62_prime256v1, NID_secp384r1};

// Ticket protection: a 16-byte key name, AES-256-CBC and HMAC-SHA256 (the layout
// OpenSSL gives tickets when it is handed the keys through its callback).
struct TicketKey {
  std::array<unsigned char, 16> name;
  std::array<unsigned char, 32> aes;
  std::array<unsigned char, 32> hmac;
};

// What a connection may use is decided by its certificate's key, whether the client can
// do ECDHE and whether it negotiates TLS 1.2: one prepared suite list per combination.
constexpr std::size_t kSuiteSets = 8;
std::size_t SuiteSetIndex(KeyKind key, bool ecc, bool tls12) {
  return (key == KeyKind::kRsa ? 4 : 0) + (ecc ? 2 : 0) + (tls12 ? 1 : 0);
}

// A connection's suites, in our order, and OpenSSL's text form of them: built when the
// process starts.
struct SuiteSet {
  std::vector<CipherSuite> suites;
  std::string text;
};

// The OpenSSL contexts prepared for one certificate, each holding it (its pair checked
// once, when the context is made) and exactly one suite set's cipher list. A connection
// switches to one of them in the client-hello callback, so that no handshake parses a
// cipher list or checks a key against its certificate again. Indexed by the ECDHE and
// TLS 1.2 bits of SuiteSetIndex; made the first time a hello needs each.
struct CertificateContexts {
  std::weak_ptr<const ServedCertificate> served;  // the entry is stale once it has expired
  std::array<SSL_CTX*, 4> ctx{};

  CertificateContexts() = default;
  CertificateContexts(const CertificateContexts&) = delete;
  CertificateContexts& operator=(const CertificateContexts&) = delete;
  ~CertificateContexts() {
    for (SSL_CTX* c : ctx) SSL_CTX_free(c);
  }
};

}  // namespace

std::optional<ClientHelloParts> HelloPartsOf(SSL* ssl) {
  ClientHelloParts parts;
  parts.version = static_cast<std::uint16_t>(SSL_client_hello_get0_legacy_version(ssl));
  const unsigned char* data = nullptr;
  std::size_t size = SSL_client_hello_get0_ciphers(ssl, &data);
  parts.cipherSuites = {data, size};
  size = SSL_client_hello_get0_compression_methods(ssl, &data);
  parts.compressionMethods = {data, size};
  int* types = nullptr;
  std::size_t count = 0;
  if (SSL_client_hello_get1_extensions_present(ssl, &types, &count) != 1) return std::nullopt;
  std::unique_ptr<int, decltype([](int* p) { OPENSSL_free(p); })> ownedTypes(types);
  parts.extensions.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (SSL_client_hello_get0_ext(ssl, static_cast<unsigned>(types[i]), &data, &size) == 1) {
      parts.extensions.emplace_back(static_cast<std::uint16_t>(types[i]), std::span(data, size));
    }
  }
  return parts;
}

struct TlsContext::State {
  SSL_CTX* ctx = nullptr;
  CertificateSource certificates;
  TlsVersions versions;
  std::chrono::milliseconds handshakeLimit = std::chrono::seconds(60);
  std::vector<CipherSuite> available;  // our suites that this OpenSSL has, in our order
  std::array<SuiteSet, kSuiteSets> suiteSets;
  // Each certificate in use and its prepared contexts. The lock is held for a look-up or
  // an insertion, never while a context is made or any I/O.
  std::mutex certificateMu;
  std::unordered_map<const ServedCertificate*, std::unique_ptr<CertificateContexts>> certificateContexts;
  EVP_CIPHER* ticketCipher = nullptr;  // fetched once, kept for the life of the context

  // The one ticket key of the process, drawn at the first handshake; tickets stay off
  // when drawing it fails. Immutable once the once_flag has run.
  std::once_flag ticketKeyOnce;
  bool ticketsOn = false;
  TicketKey ticketKey{};

  ~State() {
    SSL_CTX_free(ctx);
    EVP_CIPHER_free(ticketCipher);
  }

  static State* Of(SSL* ssl) { return static_cast<State*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))); }

  void DrawTicketKey() {
    std::call_once(ticketKeyOnce, [this] {
      ticketsOn = RAND_priv_bytes(reinterpret_cast<unsigned char*>(&ticketKey), sizeof ticketKey) == 1;
    });
  }

  // ---- The callbacks OpenSSL calls. No exception may unwind through OpenSSL's C
  // frames: each is a noexcept trampoline that turns one into a failed handshake (an
  // internal_error alert where the callback can choose one).

  static int OnClientHello(SSL* ssl, int* alert, void* arg) noexcept {
    try {
      return ClientHello(ssl, alert, arg);
    } catch (...) {
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
  }

  static int OnAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned inlen, void* arg) noexcept {
    try {
      return Alpn(ssl, out, outlen, in, inlen, arg);
    } catch (...) {
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
  }

  static int OnServerName(SSL* ssl, int* alert, void* arg) noexcept {
    try {
      return ServerName(ssl, alert, arg);
    } catch (...) {
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
  }

  static SSL_TICKET_RETURN OnTicketDecrypted(SSL* ssl, SSL_SESSION* session, const unsigned char* keyName,
                                             size_t keyNameLength, SSL_TICKET_STATUS status,
                                             void* arg) noexcept {
    try {
      return TicketDecrypted(ssl, session, keyName, keyNameLength, status, arg);
    } catch (...) {
      return SSL_TICKET_RETURN_ABORT;
    }
  }

  static int OnTicketKey(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                         EVP_MAC_CTX* mac, int encrypt) noexcept {
    try {
      return TicketKeyFor(ssl, name, iv, cipher, mac, encrypt);
    } catch (...) {
      return -1;
    }
  }

  static void OnInfo(const SSL* ssl, int where, int ret) noexcept {
    try {
      Info(ssl, where, ret);
    } catch (...) {
      // Only marks state; nothing to undo.
    }
  }

  // ---- What the callbacks do.

  // Hello checks, certificate, and what the connection may use. Runs again after a
  // certificate that came late; the checks and the lookup are done only once.
  static int ClientHello(SSL* ssl, int* alert, void* arg) {
    auto* self = static_cast<State*>(arg);
    TlsHandshakeState* hs = TlsHandshakeState::Of(ssl);
    *alert = SSL_AD_INTERNAL_ERROR;
    if (hs == nullptr) return SSL_CLIENT_HELLO_ERROR;

    // OpenSSL runs this callback again for the second hello of a HelloRetryRequest: that
    // hello keeps everything the first one settled and must name the same server.
    if (hs->helloAnswered) {
      *alert = SecondHelloAlert(ssl, *hs);
      return *alert == 0 ? SSL_CLIENT_HELLO_SUCCESS : SSL_CLIENT_HELLO_ERROR;
    }

    if (!hs->helloChecked) {
      self->DrawTicketKey();
      if (!self->ticketsOn) NoTickets(ssl);
      if (int failed = CheckHello(ssl, *hs, self->versions)) {
        *alert = failed;
        return SSL_CLIENT_HELLO_ERROR;
      }
    }

    if (hs->lookup == TlsHandshakeState::Lookup::kNotAsked) {
      auto answer = hs->lookUp(hs->hello.summary);
      if (!answer) {
        hs->lookup = TlsHandshakeState::Lookup::kWaiting;
        return SSL_CLIENT_HELLO_RETRY;
      }
      hs->certificate = std::move(*answer);
      hs->lookup = TlsHandshakeState::Lookup::kAnswered;
    }
    if (hs->lookup == TlsHandshakeState::Lookup::kWaiting) return SSL_CLIENT_HELLO_RETRY;

    if (int failed = TakeValidation(ssl, *hs)) {
      *alert = failed;
      return SSL_CLIENT_HELLO_ERROR;
    }
    if (int failed = self->UseCertificate(ssl, *hs)) {
      *alert = failed;
      return SSL_CLIENT_HELLO_ERROR;
    }
    hs->helloAnswered = true;
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  // No ticket for this connection, and none of its tickets taken (a TLS 1.3 server
  // would otherwise still send tickets, then of sessions it cannot find).
  static void NoTickets(SSL* ssl) {
    SSL_set_options(ssl, SSL_OP_NO_TICKET);
    SSL_set_num_tickets(ssl, 0);
  }

  // The second hello after a HelloRetryRequest: 0, or the alert for one that cannot be
  // read or names another server than the first.
  static int SecondHelloAlert(SSL* ssl, const TlsHandshakeState& hs) {
    std::optional<ClientHelloParts> parts = HelloPartsOf(ssl);
    if (!parts) return SSL_AD_INTERNAL_ERROR;
    Result<ClientHelloFacts> facts = ReadClientHello(*parts);
    if (!facts) return SSL_AD_DECODE_ERROR;
    return facts->summary.serverName == hs.hello.summary.serverName ? 0 : SSL_AD_ILLEGAL_PARAMETER;
  }

  // The checks a hello must pass before any certificate work; 0 or the alert to send.
  static int CheckHello(SSL* ssl, TlsHandshakeState& hs, TlsVersions versions) {
    if (SSL_client_hello_isv2(ssl)) return SSL_AD_PROTOCOL_VERSION;
    std::optional<ClientHelloParts> parts = HelloPartsOf(ssl);
    if (!parts) return SSL_AD_INTERNAL_ERROR;
    Result<ClientHelloFacts> facts = ReadClientHello(*parts);
    if (!facts) return SSL_AD_UNEXPECTED_MESSAGE;
    if (facts->version < kTls10) return SSL_AD_PROTOCOL_VERSION;
    if (!facts->nullCompression) return SSL_AD_HANDSHAKE_FAILURE;
    if (facts->renegotiationInfo && !facts->renegotiationInfoEmpty) return SSL_AD_HANDSHAKE_FAILURE;

    // Without TLS 1.3 the hello's version field decides, lowered to TLS 1.2, and both
    // bounds are pinned to it, which also keeps OpenSSL from reading a supported_versions
    // list. With TLS 1.3 the list decides when sent; the lower bound is pinned to the
    // version chosen (OpenSSL chooses the same) and the upper stays at 1.3, so that a
    // connection of an older version carries RFC 8446's downgrade signal.
    bool tls13 = versions.max >= kTls13;
    if (tls13 && facts->supportedVersionsMalformed) return SSL_AD_DECODE_ERROR;
    hs.version = ChooseVersion(*facts, versions.min, versions.max);
    if (hs.version == 0) return SSL_AD_PROTOCOL_VERSION;
    if (SSL_set_min_proto_version(ssl, hs.version) != 1 ||
        SSL_set_max_proto_version(ssl, tls13 ? versions.max : hs.version) != 1) {
      return SSL_AD_INTERNAL_ERROR;
    }
    hs.hello = std::move(*facts);
    hs.helloChecked = true;
    return 0;
  }

  // A tls-alpn-01 hello gets its validation certificate or no_application_protocol:
  // there is no other protocol to fall back to. 0 or the alert to send.
  static int TakeValidation(SSL* ssl, TlsHandshakeState& hs) {
    if (!IsAcmeTlsHello(hs.hello.summary)) return 0;
    if (!hs.certificate || !hs.certificate->ok()) return SSL_AD_NO_APPLICATION_PROTOCOL;
    hs.validation = true;
    // Set before OpenSSL looks at the hello's ticket: no resumption, which would skip
    // the certificate, and no new ticket.
    NoTickets(ssl);
    return 0;
  }

  // Selects "acme-tls/1" for a validation; any other offer is left unanswered.
  static int Alpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char*, unsigned,
                  void*) {
    TlsHandshakeState* hs = TlsHandshakeState::Of(ssl);
    if (hs == nullptr || !hs->validation) return SSL_TLSEXT_ERR_NOACK;
    *out = reinterpret_cast<const unsigned char*>(kAcmeTlsProtocol.data());
    *outlen = static_cast<unsigned char>(kAcmeTlsProtocol.size());
    return SSL_TLSEXT_ERR_OK;
  }

  // Presents the looked-up certificate and restricts the connection's suites and
  // signature algorithms to what its key and the hello allow; 0 or the alert to send.
  int UseCertificate(SSL* ssl, TlsHandshakeState& hs) {
    if (!hs.certificate || !hs.certificate->ok() || !hs.certificate->value()) return SSL_AD_INTERNAL_ERROR;
    const ServedCertificatePtr& servedPtr = hs.certificate->value();
    const ServedCertificate& served = *servedPtr;
    if (served.certs.empty() || !served.privateKey) return SSL_AD_INTERNAL_ERROR;
    KeyKind key;
    switch (EVP_PKEY_get_base_id(served.privateKey.get())) {
      case EVP_PKEY_EC:
        key = KeyKind::kEcdsa;
        break;
      case EVP_PKEY_RSA:
        key = KeyKind::kRsa;
        break;
      default:
        return SSL_AD_INTERNAL_ERROR;
    }

    // TLS 1.3 suites go with any key and OpenSSL chooses among them (AES-GCM first, unless
    // the client puts ChaCha20 first); the context it switches to is the one of the
    // certificate's ECDHE suites for TLS 1.2, whose list holds the TLS 1.3 suites too.
    bool tls13 = hs.version == kTls13;
    std::size_t index = SuiteSetIndex(key, tls13 || EccUsable(hs.hello.summary), tls13 || hs.version == kTls12);
    std::optional<CipherSuite> chosen;
    if (tls13) {
      hs.usableSuites = Tls13CipherSuites();
    } else {
      hs.usableSuites = suiteSets[index].suites;
      chosen = ChooseSuite(hs.usableSuites, hs.hello);
      if (!chosen) return SSL_AD_HANDSHAKE_FAILURE;
    }
    // The switch gives the connection the prepared context's certificate and cipher list.
    // The connection's own settings (versions, options, groups) and its session context,
    // whose ticket callbacks protect the tickets, stay as they are.
    SSL_CTX* prepared = ContextFor(servedPtr, index);
    SSL_CTX* switched = prepared == nullptr ? nullptr : SSL_set_SSL_CTX(ssl, prepared);
    SSL_CTX_free(prepared);  // the connection holds its own reference
    if (switched == nullptr || switched != prepared) {
      ERR_clear_error();
      return SSL_AD_INTERNAL_ERROR;
    }

    if (tls13) {
      // The signature scheme is OpenSSL's choice from the client's list: ECDSA with the
      // certificate's curve, RSA-PSS for RSA keys; none usable is a handshake_failure.
      if (SSL_set1_groups(ssl, kTls13Groups.data(), kTls13Groups.size()) != 1) {
        ERR_clear_error();
        return SSL_AD_INTERNAL_ERROR;
      }
      return 0;
    }
    hs.needsSignature = chosen->ecdhe;
    if (hs.version == kTls12) {
      std::vector<std::uint16_t> algorithms = UsableSignatureAlgorithms(hs.hello, key);
      hs.signatureUsable = !algorithms.empty();
      if (hs.signatureUsable &&
          SSL_set1_sigalgs_list(ssl, SignatureAlgorithmsText(algorithms).c_str()) != 1) {
        ERR_clear_error();
        return SSL_AD_INTERNAL_ERROR;
      }
    }
    return 0;
  }

  // Runs after the decision whether to resume and before OpenSSL picks the suite of a
  // full handshake: the downgrade signal and the signature hash are checked here, since
  // a resumed handshake skips both. The server name is never acknowledged.
  static int ServerName(SSL* ssl, int* alert, void*) {
    TlsHandshakeState* hs = TlsHandshakeState::Of(ssl);
    if (hs == nullptr || SSL_session_reused(ssl)) return SSL_TLSEXT_ERR_NOACK;
    if (hs->hello.Offers(kFallbackScsv) && hs->hello.version < kTls12) {
      *alert = SSL_AD_INAPPROPRIATE_FALLBACK;
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    if (hs->needsSignature && !hs->signatureUsable) {
      *alert = SSL_AD_HANDSHAKE_FAILURE;
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    return SSL_TLSEXT_ERR_NOACK;
  }

  // A ticket resumes only a session of this connection's version whose suite the client
  // still offers and that is usable now; anything else is a full handshake with a new ticket.
  static SSL_TICKET_RETURN TicketDecrypted(SSL* ssl, SSL_SESSION* session, const unsigned char*, size_t,
                                           SSL_TICKET_STATUS status, void*) {
    TlsHandshakeState* hs = TlsHandshakeState::Of(ssl);
    if (hs == nullptr || (status != SSL_TICKET_SUCCESS && status != SSL_TICKET_SUCCESS_RENEW)) {
      return SSL_TICKET_RETURN_IGNORE_RENEW;
    }
    const SSL_CIPHER* cipher = SSL_SESSION_get0_cipher(session);
    if (cipher == nullptr || SSL_SESSION_get_protocol_version(session) != SSL_version(ssl)) {
      return SSL_TICKET_RETURN_IGNORE_RENEW;
    }
    if (SSL_version(ssl) == TLS1_3_VERSION) {
      // OpenSSL checks that the suite fits the session; the name it was made for must be
      // this hello's, or the client would go without the certificate of the name it asks.
      if (!TicketNameMatches(session, *hs)) return SSL_TICKET_RETURN_IGNORE_RENEW;
      return UseForever(session);
    }
    std::uint16_t suite = SSL_CIPHER_get_protocol_id(cipher);
    bool usable = std::any_of(hs->usableSuites.begin(), hs->usableSuites.end(),
                              [suite](const CipherSuite& s) { return s.code == suite; });
    if (!usable || !hs->hello.Offers(suite)) return SSL_TICKET_RETURN_IGNORE_RENEW;
    return UseForever(session);
  }

  // Tickets do not expire while the process runs: lift the session's lifetime so that
  // OpenSSL never takes it for expired.
  static SSL_TICKET_RETURN UseForever(SSL_SESSION* session) {
    SSL_SESSION_set_time(session, std::time(nullptr));
    SSL_SESSION_set_timeout(session, kSessionForever);
    return SSL_TICKET_RETURN_USE;
  }

  // A TLS 1.3 ticket carries the server name of its handshake (letter case folded), as
  // the ticket's application data: OpenSSL keeps no name in sessions whose server name
  // was not acknowledged, and ours never is.
  static int OnTicketMade(SSL* ssl, void*) noexcept {
    try {
      TlsHandshakeState* hs = TlsHandshakeState::Of(ssl);
      if (hs == nullptr || SSL_version(ssl) != TLS1_3_VERSION) return 1;
      std::string name = LowerCaseName(hs->hello.summary.serverName);
      return SSL_SESSION_set1_ticket_appdata(SSL_get_session(ssl), name.data(), name.size());
    } catch (...) {
      return 0;
    }
  }

  static bool TicketNameMatches(SSL_SESSION* session, const TlsHandshakeState& hs) {
    void* data = nullptr;
    std::size_t size = 0;
    if (SSL_SESSION_get0_ticket_appdata(session, &data, &size) != 1) return false;
    std::string name = LowerCaseName(hs.hello.summary.serverName);
    return size == name.size() && (size == 0 || std::memcmp(data, name.data(), size) == 0);
  }

  static int TicketKeyFor(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                          EVP_MAC_CTX* mac, int encrypt) {
    State* self = Of(ssl);
    if (self == nullptr || !self->ticketsOn) return encrypt ? -1 : 0;
    const TicketKey& key = self->ticketKey;
    if (encrypt) {
      if (RAND_bytes(iv, EVP_MAX_IV_LENGTH) != 1) return -1;
      std::memcpy(name, key.name.data(), key.name.size());
      // OpenSSL writes the session's timeout as the ticket's lifetime hint, after it has
      // encoded the session and called this function: a timeout of 0 here makes the
      // hint 0 ("no lifetime advised") without touching the ticket's content.
      // OnTicketDecrypted gives resumed sessions their lifetime back. In TLS 1.3 a
      // lifetime of 0 means "drop the ticket", so it gets the longest one allowed.
      SSL_SESSION_set_timeout(SSL_get_session(ssl),
                              SSL_version(ssl) == TLS1_3_VERSION ? kTls13TicketLifetime : 0);
    } else if (std::memcmp(name, key.name.data(), key.name.size()) != 0) {
      return 0;  // not ours: full handshake and a new ticket
    }
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key.hmac.data()),
                                          key.hmac.size()),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(mac, params) != 1) return -1;
    int ok = encrypt ? EVP_EncryptInit_ex2(cipher, self->ticketCipher, key.aes.data(), iv, nullptr)
                     : EVP_DecryptInit_ex2(cipher, self->ticketCipher, key.aes.data(), iv, nullptr);
    return ok == 1 ? 1 : -1;
  }

  // Marks the connection once a hello arrives after its handshake: OpenSSL answers it
  // with a no_renegotiation warning, and the connection stops reading and writing.
  static void Info(const SSL* ssl, int where, int) {
    TlsHandshakeState* hs = TlsHandshakeState::Of(ssl);
    if (hs == nullptr) return;
    if (where & SSL_CB_HANDSHAKE_DONE) hs->handshakeDone = true;
    if ((where & SSL_CB_HANDSHAKE_START) && hs->handshakeDone) hs->renegotiationAttempted = true;
  }

  // The prepared context of this certificate for suite set `index`, with a reference for
  // the caller; made on first use. Null when OpenSSL cannot make it (or refuses the pair).
  SSL_CTX* ContextFor(const ServedCertificatePtr& served, std::size_t index) {
    std::size_t slot = index & 3;
    auto same = [&served](const CertificateContexts& entry) {
      return !entry.served.owner_before(served) && !served.owner_before(entry.served);
    };
    {
      std::lock_guard lock(certificateMu);
      auto found = certificateContexts.find(served.get());
      if (found != certificateContexts.end() && same(*found->second) && found->second->ctx[slot] != nullptr) {
        SSL_CTX_up_ref(found->second->ctx[slot]);
        return found->second->ctx[slot];
      }
    }
    SSL_CTX* made = MakeContext(*served, suiteSets[index].text);
    if (made == nullptr) return nullptr;
    std::lock_guard lock(certificateMu);
    // Certificates no longer served (renewed, or a finished validation) leave with their
    // contexts; so does a stale entry whose address a new certificate now has.
    std::erase_if(certificateContexts, [](const auto& item) { return item.second->served.expired(); });
    std::unique_ptr<CertificateContexts>& entry = certificateContexts[served.get()];
    if (!entry || !same(*entry)) {
      entry = std::make_unique<CertificateContexts>();
      entry->served = served;
    }
    if (entry->ctx[slot] == nullptr) {
      entry->ctx[slot] = made;  // else another thread made it first
    } else {
      SSL_CTX_free(made);
    }
    SSL_CTX_up_ref(entry->ctx[slot]);
    return entry->ctx[slot];
  }

  SSL_CTX* MakeContext(const ServedCertificate& served, const std::string& suites) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || !Configure(ctx) || SSL_CTX_set_cipher_list(ctx, suites.c_str()) != 1) {
      SSL_CTX_free(ctx);
      return nullptr;
    }
    STACK_OF(X509)* chain = sk_X509_new_null();
    bool ok = chain != nullptr;
    for (std::size_t i = 1; ok && i < served.certs.size(); ++i)
      ok = sk_X509_push(chain, served.certs[i].get()) > 0;
    ok = ok && SSL_CTX_use_cert_and_key(ctx, served.certs[0].get(), served.privateKey.get(), chain, 1) == 1;
    sk_X509_free(chain);  // OpenSSL took its own references
    if (!ok) {
      SSL_CTX_free(ctx);
      return nullptr;
    }
    return ctx;
  }

  // The settings and callbacks of every context of ours: the one connections are made
  // from and the certificate contexts they switch to, so that whichever one OpenSSL
  // reads a setting or callback from gives the same.
  bool Configure(SSL_CTX* ctx) {
    // Level 0: TLS 1.0 and 1.1 sign with SHA-1 and MD5+SHA-1. Only our suites are
    // enabled, so nothing weaker gets in.
    SSL_CTX_set_security_level(ctx, 0);
    bool ok = SSL_CTX_set_min_proto_version(ctx, versions.min) == 1 &&
              SSL_CTX_set_max_proto_version(ctx, versions.max) == 1 &&
              SSL_CTX_set1_groups_list(ctx, "P-256:P-384:P-521") == 1;
    if (!ok) return false;
    if (versions.max >= kTls13) {
      // One ticket per full handshake, and no early data: the upstreams are raw TCP, and
      // a replayed 0-RTT request would reach them.
      ok = SSL_CTX_set_ciphersuites(ctx, kTls13SuitesText) == 1 && SSL_CTX_set_num_tickets(ctx, 1) == 1 &&
           SSL_CTX_set_max_early_data(ctx, 0) == 1 && SSL_CTX_set_recv_max_early_data(ctx, 0) == 1 &&
           SSL_CTX_set1_sigalgs_list(ctx, kTls13SignatureSchemes) == 1;
      if (!ok) return false;
      SSL_CTX_set_options(ctx, SSL_OP_PRIORITIZE_CHACHA);
    }

    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION |
                                 SSL_OP_NO_COMPRESSION | SSL_OP_NO_EXTENDED_MASTER_SECRET |
                                 SSL_OP_NO_ENCRYPT_THEN_MAC | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE);
    // Read ahead: one recv takes all the records that have arrived (up to a record's
    // buffer), instead of a header and then its body.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

    SSL_CTX_set_app_data(ctx, this);
    SSL_CTX_set_client_hello_cb(ctx, &OnClientHello, this);
    SSL_CTX_set_tlsext_servername_callback(ctx, &OnServerName);
    SSL_CTX_set_alpn_select_cb(ctx, &OnAlpn, nullptr);
    SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, &OnTicketKey);
    SSL_CTX_set_session_ticket_cb(ctx, &OnTicketMade, &OnTicketDecrypted, this);
    SSL_CTX_set_info_callback(ctx, &OnInfo);
    return true;
  }
};

TlsContext::TlsContext() : state_(std::make_unique<State>()) {}
TlsContext::~TlsContext() = default;

Result<std::unique_ptr<TlsContext>> TlsContext::New(CertificateSource certificates, TlsVersions versions) {
  if (versions.min < kTls10 || versions.max > kTls13 || versions.min > versions.max) {
    return Error("TLS context: no TLS versions in range");
  }
  std::unique_ptr<TlsContext> context(new TlsContext());
  State& s = *context->state_;
  s.certificates = std::move(certificates);
  s.versions = versions;
  s.ctx = SSL_CTX_new(TLS_server_method());
  s.ticketCipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  if (s.ctx == nullptr || s.ticketCipher == nullptr) return Error("TLS context: " + OpenSslErrorText());
  if (!s.Configure(s.ctx) || SSL_CTX_set_cipher_list(s.ctx, CipherListText(AllCipherSuites()).c_str()) != 1) {
    return Error("TLS context: " + OpenSslErrorText());
  }
  ERR_clear_error();
  // Keep the suites this OpenSSL has (Debian's has no 3DES), in our order.
  STACK_OF(SSL_CIPHER)* have = SSL_CTX_get_ciphers(s.ctx);
  for (const CipherSuite& suite : AllCipherSuites()) {
    for (int i = 0; i < sk_SSL_CIPHER_num(have); ++i) {
      if (SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(have, i)) == suite.code) {
        s.available.push_back(suite);
        break;
      }
    }
  }

  for (KeyKind key : {KeyKind::kEcdsa, KeyKind::kRsa}) {
    for (bool ecc : {false, true}) {
      for (bool tls12 : {false, true}) {
        SuiteSet& set = s.suiteSets[SuiteSetIndex(key, ecc, tls12)];
        set.suites = UsableSuites(s.available, key, ecc, tls12 ? kTls12 : kTls11);
        // A server with TLS 1.3 gives its TLS 1.2 clients forward secrecy and AEAD only
        // (ECDHE with AES-GCM, as RFC 9325 recommends); CBC and RSA key exchange stay
        // for TLS 1.0 and 1.1 clients, where a lower bound lets them in.
        if (tls12 && versions.max >= kTls13) {
          std::erase_if(set.suites, [](const CipherSuite& suite) { return !suite.ecdhe || !suite.tls12Only; });
        }
        set.text = CipherListText(set.suites);  // an empty set never reaches OpenSSL
      }
    }
  }
  return context;
}

SSL_CTX* TlsContext::native() const { return state_->ctx; }
const CertificateSource& TlsContext::certificates() const { return state_->certificates; }
std::chrono::milliseconds TlsContext::handshakeLimit() const { return state_->handshakeLimit; }
void TlsContext::setHandshakeLimit(std::chrono::milliseconds limit) { state_->handshakeLimit = limit; }

}  // namespace tolvex
