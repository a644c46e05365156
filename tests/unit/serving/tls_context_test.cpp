// The TLS context's choices, over memory BIOs: each hello kind gets its prepared suite
// list (the one OpenSSL really chooses from), the suite and signature hash the endpoint
// has always chosen, and tickets still made and taken by the process's ticket key.
#include "serving/tls_context.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "serving/detail/tls_handshake.h"
#include "tls_test_support.h"

namespace tolvex {
namespace {

struct ClientSettings {
  int version = TLS1_2_VERSION;
  std::string groups;   // empty: OpenSSL's default
  std::string sigalgs;  // empty: OpenSSL's default
  bool tickets = false;
  std::string serverName = "example.test";
};

// One handshake between a server SSL of `context` (with the state a connection gives it)
// and an OpenSSL client; both ends are kept for inspection.
class MemoryHandshake {
 public:
  MemoryHandshake(const TlsContext& context, const ClientSettings& c, SSL_SESSION* resume = nullptr) {
    clientCtx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(clientCtx_, 0);
    SSL_CTX_set_min_proto_version(clientCtx_, c.version);
    SSL_CTX_set_max_proto_version(clientCtx_, c.version);
    EXPECT_EQ(SSL_CTX_set_cipher_list(clientCtx_, "ALL:@SECLEVEL=0"), 1);
    if (!c.groups.empty()) {
      EXPECT_EQ(SSL_CTX_set1_groups_list(clientCtx_, c.groups.c_str()), 1);
    }
    if (!c.sigalgs.empty()) {
      EXPECT_EQ(SSL_CTX_set1_sigalgs_list(clientCtx_, c.sigalgs.c_str()), 1);
    }
    if (!c.tickets) SSL_CTX_set_options(clientCtx_, SSL_OP_NO_TICKET);
    SSL_CTX_set_verify(clientCtx_, SSL_VERIFY_NONE, nullptr);

    hs_.lookUp = [&context](const ClientHelloSummary& hello) { return context.certificates()(hello, {}); };
    server_ = SSL_new(context.native());
    client_ = SSL_new(clientCtx_);
    SSL_set_app_data(server_, &hs_);
    BIO *serverBio = nullptr, *clientBio = nullptr;
    BIO_new_bio_pair(&serverBio, 0, &clientBio, 0);
    SSL_set_bio(server_, serverBio, serverBio);
    SSL_set_bio(client_, clientBio, clientBio);
    SSL_set_accept_state(server_);
    SSL_set_connect_state(client_);
    SSL_set_tlsext_host_name(client_, c.serverName.c_str());
    if (resume != nullptr) SSL_set_session(client_, resume);
    bool serverDone = false, clientDone = false;
    for (int round = 0; round < 20 && !(serverDone && clientDone); ++round) {
      if (!clientDone) clientDone = SSL_do_handshake(client_) == 1;
      if (!serverDone) serverDone = SSL_do_handshake(server_) == 1;
    }
    ok_ = serverDone && clientDone;
    // The client reads the ticket that follows the server's Finished.
    char byte;
    SSL_read(client_, &byte, 1);
    ERR_clear_error();
  }
  ~MemoryHandshake() {
    // Ended as if closed properly: OpenSSL marks the session of a connection freed
    // without it unresumable.
    SSL_set_shutdown(client_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(client_);
    SSL_free(server_);
    SSL_CTX_free(clientCtx_);
  }

  bool ok() const { return ok_; }
  SSL* server() const { return server_; }
  SSL* client() const { return client_; }

  // The TLS 1.2 cipher list OpenSSL chose the suite from, by name, in order (OpenSSL
  // keeps its TLS 1.3 suites in front of every list; the versions leave them out).
  std::vector<std::string> ServerCipherList() const {
    std::vector<std::string> names;
    STACK_OF(SSL_CIPHER)* list = SSL_get_ciphers(server_);
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
      const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(list, i);
      if (SSL_CIPHER_get_protocol_id(cipher) >> 8 != 0x13) names.emplace_back(SSL_CIPHER_get_name(cipher));
    }
    return names;
  }

 private:
  SSL_CTX* clientCtx_ = nullptr;
  SSL* server_ = nullptr;
  SSL* client_ = nullptr;
  TlsHandshakeState hs_;
  bool ok_ = false;
};

std::unique_ptr<TlsContext> ContextServing(ServedCertificatePtr cert) {
  auto made = TlsContext::New([cert](const ClientHelloSummary&, CertificateReady) {
    return std::optional<Result<ServedCertificatePtr>>(Result<ServedCertificatePtr>(cert));
  });
  EXPECT_TRUE(made);
  return made ? std::move(*made) : nullptr;
}

TEST(TlsContext, EachHelloKindChoosesFromItsPreparedListAsBefore) {
  const std::vector<std::string> ecTls12 = {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384",
                                            "ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES256-SHA"};
  const std::vector<std::string> ecOlder = {"ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES256-SHA"};
  const std::vector<std::string> rsaTls12 = {"ECDHE-RSA-AES128-GCM-SHA256",
                                             "ECDHE-RSA-AES256-GCM-SHA384",
                                             "ECDHE-RSA-AES128-SHA",
                                             "ECDHE-RSA-AES256-SHA",
                                             "AES128-GCM-SHA256",
                                             "AES256-GCM-SHA384",
                                             "AES128-SHA",
                                             "AES256-SHA"};
  const std::vector<std::string> rsaNoEccTls12 = {"AES128-GCM-SHA256", "AES256-GCM-SHA384", "AES128-SHA",
                                                  "AES256-SHA"};
  const std::vector<std::string> rsaOlder = {"ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES256-SHA", "AES128-SHA",
                                             "AES256-SHA"};
  const std::vector<std::string> rsaNoEccOlder = {"AES128-SHA", "AES256-SHA"};
  struct Case {
    const char* key;
    ClientSettings client;
    const std::vector<std::string>* list;
    const char* suite;
    int signatureHash;  // the server's TLS 1.2 signature hash, NID_undef when none is read
  };
  const Case cases[] = {
      {"ec", {TLS1_2_VERSION}, &ecTls12, "ECDHE-ECDSA-AES128-GCM-SHA256", NID_undef},
      {"ec",
       {TLS1_2_VERSION, "", "ECDSA+SHA384:ECDSA+SHA256"},
       &ecTls12,
       "ECDHE-ECDSA-AES128-GCM-SHA256",
       NID_sha384},
      // The client's order of hashes, not ours.
      {"ec",
       {TLS1_2_VERSION, "", "ECDSA+SHA1:ECDSA+SHA384"},
       &ecTls12,
       "ECDHE-ECDSA-AES128-GCM-SHA256",
       NID_sha1},
      {"ec", {TLS1_1_VERSION}, &ecOlder, "ECDHE-ECDSA-AES128-SHA", NID_undef},
      {"ec", {TLS1_VERSION}, &ecOlder, "ECDHE-ECDSA-AES128-SHA", NID_undef},
      {"rsa",
       {TLS1_2_VERSION, "", "RSA+SHA256:RSA+SHA384"},
       &rsaTls12,
       "ECDHE-RSA-AES128-GCM-SHA256",
       NID_sha256},
      // X25519 alone is none of our curves: no ECDHE, and the RSA key-exchange suites.
      {"rsa", {TLS1_2_VERSION, "X25519"}, &rsaNoEccTls12, "AES128-GCM-SHA256", NID_undef},
      {"rsa", {TLS1_VERSION, "X25519"}, &rsaNoEccOlder, "AES128-SHA", NID_undef},
      {"rsa", {TLS1_1_VERSION}, &rsaOlder, "ECDHE-RSA-AES128-SHA", NID_undef},
  };
  ServedCertificatePtr ec = testing::SelfSignedCertificate("example.test", "ec");
  ServedCertificatePtr rsa = testing::SelfSignedCertificate("example.test", "rsa");
  std::unique_ptr<TlsContext> ecContext = ContextServing(ec);
  std::unique_ptr<TlsContext> rsaContext = ContextServing(rsa);
  ASSERT_TRUE(ecContext && rsaContext);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.suite + " version " + std::to_string(c.client.version));
    const TlsContext& context = std::string(c.key) == "ec" ? *ecContext : *rsaContext;
    MemoryHandshake h(context, c.client);
    ASSERT_TRUE(h.ok());
    EXPECT_NE(SSL_get_SSL_CTX(h.server()), context.native())
        << "the connection kept the context it was made from";
    EXPECT_EQ(h.ServerCipherList(), *c.list);
    EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(h.client())), c.suite);
    EXPECT_EQ(SSL_version(h.client()), c.client.version);
    if (c.signatureHash != NID_undef) {
      int hash = NID_undef;
      ASSERT_EQ(SSL_get_peer_signature_nid(h.client(), &hash), 1);
      EXPECT_EQ(hash, c.signatureHash);
    }
    // The certificate presented is the one looked up.
    X509* presented = SSL_get0_peer_certificate(h.client());
    ASSERT_NE(presented, nullptr);
    const ServedCertificate& served = std::string(c.key) == "ec" ? *ec : *rsa;
    EXPECT_EQ(X509_cmp(presented, served.certs[0].get()), 0);
  }
}

TEST(TlsContext, TicketsAreMadeWithTheProcessKeyAndResume) {
  std::unique_ptr<TlsContext> context = ContextServing(testing::SelfSignedCertificate("example.test", "ec"));
  ASSERT_TRUE(context);
  ClientSettings client;
  client.tickets = true;
  SSL_SESSION* session = nullptr;
  {
    MemoryHandshake first(*context, client);
    ASSERT_TRUE(first.ok());
    EXPECT_FALSE(SSL_session_reused(first.client()));
    session = SSL_get1_session(first.client());
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(SSL_SESSION_has_ticket(session));
    // Only the process's ticket key callback makes the lifetime hint 0.
    EXPECT_EQ(SSL_SESSION_get_ticket_lifetime_hint(session), 0u);
  }
  {
    MemoryHandshake resumed(*context, client, session);
    ASSERT_TRUE(resumed.ok());
    EXPECT_TRUE(SSL_session_reused(resumed.client()));
    EXPECT_TRUE(SSL_session_reused(resumed.server()));
  }
  // Another process (another context: another ticket key) does not resume it.
  std::unique_ptr<TlsContext> other = ContextServing(testing::SelfSignedCertificate("example.test", "ec"));
  ASSERT_TRUE(other);
  {
    MemoryHandshake fresh(*other, client, session);
    ASSERT_TRUE(fresh.ok());
    EXPECT_FALSE(SSL_session_reused(fresh.client()));
  }
  SSL_SESSION_free(session);
}

// TLS 1.3: the second hello after a HelloRetryRequest (OpenSSL runs the hello callback
// for it too) reuses the first one's lookup; tickets carry the name they were made for.
TEST(TlsContext, Tls13RetryLooksUpOnceAndTicketsResumeOnlyTheirName) {
  ServedCertificatePtr cert = testing::SelfSignedCertificate("example.test", "ec");
  int lookups = 0;
  auto made = TlsContext::New(
      [cert, &lookups](const ClientHelloSummary&, CertificateReady) {
        ++lookups;
        return std::optional<Result<ServedCertificatePtr>>(Result<ServedCertificatePtr>(cert));
      },
      TlsVersions{.min = TLS1_2_VERSION, .max = TLS1_3_VERSION});
  ASSERT_TRUE(made);
  const TlsContext& context = **made;
  ClientSettings client;
  client.version = TLS1_3_VERSION;
  client.groups = "P-521:X25519";  // a share for P-521 only: a retry for X25519
  client.tickets = true;
  SSL_SESSION* session = nullptr;
  {
    MemoryHandshake first(context, client);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(SSL_version(first.server()), TLS1_3_VERSION);
    EXPECT_EQ(SSL_get_negotiated_group(first.server()), NID_X25519);
    EXPECT_EQ(lookups, 1);
    session = SSL_get1_session(first.client());
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(SSL_SESSION_has_ticket(session));
    EXPECT_EQ(SSL_SESSION_get_ticket_lifetime_hint(session), 7u * 24 * 3600);
    EXPECT_EQ(SSL_SESSION_get_max_early_data(session), 0u);
  }
  client.groups = "X25519";
  struct Case {
    std::string name;
    bool resumed;
  };
  for (const Case& c : {Case{"example.test", true}, Case{"EXAMPLE.test", true}, Case{"other.test", false}}) {
    client.serverName = c.name;
    MemoryHandshake again(context, client, session);
    ASSERT_TRUE(again.ok()) << c.name;
    EXPECT_EQ(SSL_session_reused(again.server()) == 1, c.resumed) << c.name;
  }
  SSL_SESSION_free(session);
}

TEST(TlsContext, VersionsOutOfRangeAreRefused) {
  auto source = [](const ClientHelloSummary&, CertificateReady) {
    return std::optional<Result<ServedCertificatePtr>>(Result<ServedCertificatePtr>(Error("none")));
  };
  EXPECT_FALSE(TlsContext::New(source, TlsVersions{.min = TLS1_3_VERSION, .max = TLS1_2_VERSION}));
  EXPECT_FALSE(TlsContext::New(source, TlsVersions{.min = SSL3_VERSION, .max = TLS1_2_VERSION}));
  EXPECT_FALSE(TlsContext::New(source, TlsVersions{.min = TLS1_2_VERSION, .max = 0x0305}));
  EXPECT_TRUE(TlsContext::New(source, TlsVersions{.min = TLS1_3_VERSION, .max = TLS1_3_VERSION}));
}

// A certificate source whose answer per name the test changes, as renewals do.
class ChangingSource {
 public:
  void Set(const std::string& name, ServedCertificatePtr cert) {
    std::lock_guard lock(mu_);
    certs_[name] = std::move(cert);
  }
  CertificateSource Source() {
    return [this](const ClientHelloSummary& hello, CertificateReady) {
      std::lock_guard lock(mu_);
      return std::optional<Result<ServedCertificatePtr>>(
          Result<ServedCertificatePtr>(certs_.at(hello.serverName)));
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, ServedCertificatePtr> certs_;
};

bool Presents(const MemoryHandshake& h, const ServedCertificate& served) {
  X509* presented = SSL_get0_peer_certificate(h.client());
  return presented != nullptr && X509_cmp(presented, served.certs[0].get()) == 0;
}

// Copies a certificate record to one fixed address (its shared_ptr bookkeeping lives
// elsewhere), so that a renewed certificate takes the place of the one before, as the
// allocator may well do in the server, while the old record's bookkeeping lives on.
ServedCertificatePtr AtOneAddress(const ServedCertificate& from) {
  alignas(ServedCertificate) static unsigned char slot[sizeof(ServedCertificate)];
  static bool taken = false;
  EXPECT_FALSE(taken);
  taken = true;
  return ServedCertificatePtr(new (slot) ServedCertificate(from), [](const ServedCertificate* c) {
    c->~ServedCertificate();
    taken = false;
  });
}

TEST(TlsContext, ARenewedCertificateIsPresentedNotTheOneBefore) {
  ChangingSource certs;
  auto made = TlsContext::New(certs.Source());
  ASSERT_TRUE(made);
  const TlsContext& context = **made;
  const ServedCertificate* address = nullptr;
  for (int renewal = 0; renewal < 3; ++renewal) {
    SCOPED_TRACE(renewal);
    certs.Set("example.test", nullptr);  // the one before is gone
    ServedCertificatePtr now = AtOneAddress(*testing::SelfSignedCertificate("example.test", "ec"));
    if (address != nullptr) {
      ASSERT_EQ(now.get(), address);
    }
    address = now.get();
    const ServedCertificate& expected = *now;
    certs.Set("example.test", std::move(now));
    MemoryHandshake h(context, ClientSettings{});
    ASSERT_TRUE(h.ok());
    EXPECT_TRUE(Presents(h, expected));
  }
  certs.Set("example.test", nullptr);
}

TEST(TlsContext, HandshakesOnSeveralThreadsEachPresentTheirNamesCertificate) {
  ChangingSource certs;
  const std::vector<std::string> names = {"a.test", "b.test", "c.test"};
  std::map<std::string, ServedCertificatePtr> expected;
  for (const std::string& name : names) {
    expected[name] = testing::SelfSignedCertificate(name, name == "b.test" ? "rsa" : "ec");
    certs.Set(name, expected[name]);
  }
  auto made = TlsContext::New(certs.Source());
  ASSERT_TRUE(made);
  const TlsContext& context = **made;
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        ClientSettings client;
        client.serverName = names[(t + i) % names.size()];
        client.version = i % 4 == 3 ? TLS1_1_VERSION : TLS1_2_VERSION;  // another prepared context
        MemoryHandshake h(context, client);
        if (!h.ok() || !Presents(h, *expected.at(client.serverName))) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace tolvex
