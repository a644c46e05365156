// In-process handshakes over loopback between a TlsConnection on an event loop of its
// own and an OpenSSL client.
#include "serving/detail/tls_connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tls_test_support.h"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using testing::Pattern;
using testing::SelfSignedCertificate;
using testing::TlsSession;
using testing::TlsTestClient;
using testing::TlsTestServer;

// The span points into the string and copies nothing, so the string has to outlive each use of the
// result. Both callers pass a named string for that reason.
std::span<const std::byte> Bytes(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// What a server handler saw, handed to the test thread.
struct Seen {
  // Guards the three vectors below: a handler appends to them on a server thread while the test
  // thread reads them, and the tests lock it before looking.
  std::mutex mu;
  std::vector<std::string> names;  // ServerName() after each handshake
  std::vector<Error> errors;       // each handshake's outcome
  // The suite is recorded for failed handshakes too, so the three vectors stay the same length.
  std::vector<std::uint16_t> suites;
  std::promise<void> finished;
  std::atomic<int> handlers{0};

  // Adds one entry to each vector under a single lock, whatever the outcome, so that index i in
  // names, errors and suites is the same connection.
  void Record(TlsConnection& c, const Error& e) {
    std::lock_guard lock(mu);
    names.push_back(c.ServerName());
    errors.push_back(e);
    suites.push_back(c.NegotiatedSuite());
  }
};

// Answers inside the call, so the handshake has no certificate to wait for and the
// CertificateReady argument goes unused. A null cert is still wrapped as a successful result,
// which the test of unusable certificates relies on. The vector behind hellos is written without a
// lock and must outlive the context; a test reads it after the handlers have ended.
CertificateSource Immediate(ServedCertificatePtr cert, std::vector<ClientHelloSummary>* hellos = nullptr) {
  return [cert, hellos](const ClientHelloSummary& hello,
                        CertificateReady) -> std::optional<Result<ServedCertificatePtr>> {
    if (hellos != nullptr) hellos->push_back(hello);
    return Result<ServedCertificatePtr>(cert);
  };
}

// Echoes until the client ends its stream.
void Echo(TlsSession& s, Seen& seen) {
  // The outcome is recorded before the early return, so a refused handshake also leaves an entry
  // for the test to check.
  Error handshake = s.Handshake();
  seen.Record(s.connection(), handshake);
  if (handshake) return;
  std::vector<std::byte> buffer(32768);
  for (;;) {
    ReadResult r = s.Read(buffer);
    // Bytes are echoed before eof and error are looked at, so data that arrives together with the
    // end still goes back. WriteAll returns an Error, which is true on failure, hence the break. A
    // read of 0 bytes without eof or error just goes round again.
    if (r.n > 0 && s.WriteAll(std::span(buffer.data(), r.n))) break;
    if (r.eof || r.error) break;
  }
}

std::unique_ptr<TlsContext> NewContext(CertificateSource source) {
  auto context = TlsContext::New(std::move(source));
  EXPECT_TRUE(context.ok()) << (context.ok() ? "" : context.error().text());
  return std::move(context).value();
}

TEST(TlsConnection, HandshakesAndEchoesUntilCloseNotify) {
  std::vector<ClientHelloSummary> hellos;
  // The source keeps a pointer to hellos, so the vector is declared before the context and the
  // server and is destroyed after them.
  auto context = NewContext(Immediate(SelfSignedCertificate("echo.test"), &hellos));
  Seen seen;
  TlsTestServer server(*context, [&](TlsSession& s) { Echo(s, seen); });

  TlsTestClient client(server.port(), {.serverName = "Echo.Test"});
  ASSERT_TRUE(client.Handshake());
  // The suite is checked at the client here and again through NegotiatedSuite() below; both ends
  // must report the same id.
  EXPECT_EQ(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(client.ssl())), 0xc02b);
  EXPECT_EQ(SSL_version(client.ssl()), TLS1_2_VERSION);
  ASSERT_TRUE(client.Write("hello, tls"));
  EXPECT_EQ(client.ReadExactly(10), "hello, tls");

  SSL_shutdown(client.ssl());   // close_notify ends the server's stream...
  EXPECT_FALSE(client.Read());  // ...and the server answers with its own
  // SSL_ERROR_ZERO_RETURN means a close_notify arrived. A bare TCP close would also make Read()
  // fail, but with a different error.
  EXPECT_EQ(client.lastError(), SSL_ERROR_ZERO_RETURN);

  // Waiting for the handler comes first: it makes the unlocked hellos vector readable and ensures
  // that Echo has recorded its entry.
  ASSERT_TRUE(server.WaitForHandlers());
  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.names.size(), 1u);
  EXPECT_EQ(seen.names[0], "Echo.Test");  // bytes as sent
  EXPECT_FALSE(seen.errors[0]);
  EXPECT_EQ(seen.suites[0], 0xc02b);
  ASSERT_EQ(hellos.size(), 1u);
  // The summary given to the certificate source keeps the client's mixed case as well, so a source
  // that looks names up has to deal with case itself.
  EXPECT_EQ(hellos[0].serverName, "Echo.Test");
  EXPECT_FALSE(hellos[0].cipherSuites.empty());
}

// Returning nullopt tells the connection that the answer comes later through done. The handshake
// must then pause and continue once done is called, here from a thread that is not the server's.
TEST(TlsConnection, DelayedCertificateResumesTheHandshake) {
  auto cert = SelfSignedCertificate("late.test");
  std::vector<std::thread> answering;
  std::mutex mu;
  auto context = NewContext(
      [&](const ClientHelloSummary&, CertificateReady done) -> std::optional<Result<ServedCertificatePtr>> {
        // The callback runs on a server thread while the vector belongs to the test thread, so
        // additions are made under the lock.
        std::lock_guard lock(mu);
        answering.emplace_back([cert, done] {
          // The delay gives the handshake time to stop and wait, so that the resumed path is
          // exercised and not an answer that is already there.
          std::this_thread::sleep_for(200ms);
          done(cert);
        });
        return std::nullopt;
      });
  Seen seen;
  TlsTestServer server(*context, [&](TlsSession& s) { Echo(s, seen); });

  TlsTestClient client(server.port(), {.serverName = "late.test"});
  ASSERT_TRUE(client.Handshake());
  ASSERT_TRUE(client.Write("ping"));
  EXPECT_EQ(client.ReadExactly(4), "ping");
  SSL_shutdown(client.ssl());
  client.Read();
  // A std::thread that is still joinable when destroyed ends the process, so the threads are
  // joined before the vector goes. The client's completed handshake shows that the callback has
  // already added its thread.
  for (auto& t : answering) t.join();
}

TEST(TlsConnection, LateCertificateAfterTheConnectionIsGoneIsHarmless) {
  // Carries the callback out of the lookup uncalled, so the test can hold it until the connection
  // no longer exists.
  std::promise<CertificateReady> lookup;
  auto context = NewContext(
      [&](const ClientHelloSummary&, CertificateReady done) -> std::optional<Result<ServedCertificatePtr>> {
        lookup.set_value(std::move(done));
        return std::nullopt;
      });
  std::promise<std::pair<TlsWait, Error>> outcome;
  TlsTestServer server(*context, [&](TlsSession& s) {
    // Closed while it waits for the certificate: the handshake ends at once.
    TlsConnection& c = s.connection();
    Error failure;
    TlsWait wait = TlsWait::kReadable;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The handshake is driven step by step here because s.Handshake() would keep going until it
    // had an outcome. The loop stops when the certificate is what is missing, when the handshake
    // has ended (kNone), or when waiting fails, for instance at the deadline.
    while ((wait = c.Handshake(failure)) != TlsWait::kCertificate && wait != TlsWait::kNone &&
           !s.Wait(deadline)) {
    }
    const auto closeAt = std::chrono::steady_clock::now() + 100ms;
    while (std::chrono::steady_clock::now() < closeAt && !s.Wait(deadline)) {
    }
    c.Close();
    // After Close() another step must report kNone with an error. Reporting kCertificate again
    // would leave a caller waiting for an answer that no longer matters.
    wait = c.Handshake(failure);
    outcome.set_value({wait, failure});
  });

  TlsTestClient client(server.port(), {.serverName = "gone.test"});
  // The certificate is still unanswered at this point, so the client's handshake can end only
  // because the server closed the connection.
  EXPECT_FALSE(client.Handshake());
  auto future = outcome.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto [wait, failure] = future.get();
  EXPECT_EQ(wait, TlsWait::kNone);
  EXPECT_TRUE(failure);
  ASSERT_TRUE(server.WaitForHandlers());  // the handler has ended and the connection is destroyed

  // The stored callback has outlived its connection. Calling it now must neither reach the
  // destroyed object nor fail, and the server is kept alive so that its loops can still run what
  // the call posts.
  CertificateReady done = lookup.get_future().get();
  done(SelfSignedCertificate("gone.test"));
  server.RunOnLoops([] {});  // whatever the answer posted has run
}

// Once a handshake has failed, each later operation must return that same error. A second
// Handshake() must not start over, and Read and WriteAll must not replace the error with one of
// their own.
TEST(TlsConnection, FailedHandshakeKeepsItsFirstOutcome) {
  Error refused("no certificate for you");
  auto context = NewContext(
      [&](const ClientHelloSummary&, CertificateReady) -> std::optional<Result<ServedCertificatePtr>> {
        return Result<ServedCertificatePtr>(refused);
      });
  std::promise<std::vector<Error>> outcome;
  TlsTestServer server(*context, [&](TlsSession& s) {
    std::vector<Error> errors;
    errors.push_back(s.Handshake());
    errors.push_back(s.Handshake());
    std::byte b[16];
    errors.push_back(s.Read(b).error);
    errors.push_back(s.WriteAll(std::span<const std::byte>(b, 1)));
    outcome.set_value(errors);
  });

  TlsTestClient client(server.port(), {.serverName = ""});
  EXPECT_FALSE(client.Handshake());
  EXPECT_EQ(client.alertReceived(), SSL_AD_INTERNAL_ERROR);
  auto errors = outcome.get_future().get();
  ASSERT_TRUE(errors[0]);
  // All four results are compared with the first: the original handshake, its repetition, the read
  // and the write. The assertion above rules out four equal but empty errors.
  for (const Error& e : errors) EXPECT_EQ(e, errors[0]) << e.text() << " / " << errors[0].text();
}

// What the certificate callback hands back that cannot be presented: internal_error.
TEST(TlsConnection, UnusableCertificatesGetInternalError) {
  // The last two rows reach the context as successful lookups, since Immediate wraps whatever it
  // is given. The failure therefore has to be found when the certificate is put to use, not in the
  // source's result.
  const std::pair<const char*, ServedCertificatePtr> cases[] = {
      {"key neither ECDSA nor RSA", SelfSignedCertificate("ed.test", "ed25519")},
      {"empty result", nullptr},
      {"no parsed chain", std::make_shared<ServedCertificate>()},
  };
  for (const auto& [what, cert] : cases) {
    auto context = NewContext(Immediate(cert));
    std::promise<Error> outcome;
    // Each case has its own context, promise and server, as a promise can be set only once.
    TlsTestServer server(*context, [&](TlsSession& s) { outcome.set_value(s.Handshake()); });
    TlsTestClient client(server.port(), {.serverName = "ed.test"});
    EXPECT_FALSE(client.Handshake()) << what;
    EXPECT_EQ(client.alertReceived(), SSL_AD_INTERNAL_ERROR) << what;
    // The server's handler must learn of the failure too; an alert to the client alone would leave
    // it believing in a working connection.
    EXPECT_TRUE(outcome.get_future().get()) << what;
  }
}

// A certificate source that throws, at once or from inside the resumed callback: the
// exception must not unwind through OpenSSL (which would end the process); the
// handshake fails with internal_error and the next one is served.
TEST(TlsConnection, AThrowingCertificateSourceFailsOnlyItsHandshake) {
  auto cert = SelfSignedCertificate("throw.test");
  std::atomic<int> calls{0};
  auto context = NewContext(
      [&](const ClientHelloSummary& hello, CertificateReady) -> std::optional<Result<ServedCertificatePtr>> {
        // Counted before the throws, so that failing lookups are included in the total checked
        // below.
        ++calls;
        if (hello.serverName == "bad-alloc.test") throw std::bad_alloc();
        if (hello.serverName == "runtime.test") throw std::runtime_error("certificate source failed");
        // An int is not derived from std::exception, so a handler that catches only that type
        // would let this one through.
        if (hello.serverName == "int.test") throw 42;
        return Result<ServedCertificatePtr>(cert);
      });
  std::mutex mu;
  std::vector<Error> outcomes;
  TlsTestServer server(*context, [&](TlsSession& s) {
    Error e = s.Handshake();
    std::lock_guard lock(mu);
    outcomes.push_back(e);
  });
  // The clients connect one after another, which is what lets the checks below read outcomes by
  // position: entries 0 to 2 are the throwing names and entry 3 is the good one.
  for (const char* name : {"bad-alloc.test", "runtime.test", "int.test"}) {
    TlsTestClient client(server.port(), {.serverName = name});
    EXPECT_FALSE(client.Handshake()) << name;
    EXPECT_EQ(client.alertReceived(), SSL_AD_INTERNAL_ERROR) << name;
  }
  TlsTestClient good(server.port(), {.serverName = "throw.test"});
  EXPECT_TRUE(good.Handshake());
  ASSERT_TRUE(server.WaitForHandlers());
  // Three throwing lookups and one that succeeds make 4: each hello is looked up once, and a
  // failed lookup is not tried again.
  EXPECT_EQ(calls.load(), 4);
  std::lock_guard lock(mu);
  ASSERT_EQ(outcomes.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(outcomes[i]);
  EXPECT_FALSE(outcomes[3]);
}

// The protocol the client got selected, empty when none.
std::string SelectedProtocol(SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned size = 0;
  SSL_get0_alpn_selected(ssl, &data, &size);
  // The ALPN bytes are not NUL-terminated, so the length has to be passed. With nothing selected,
  // size is 0 and the result is an empty string.
  return std::string(reinterpret_cast<const char*>(data), size);
}

// A certificate source like the manager's for tls-alpn-01: the validation certificate
// for an "acme-tls/1"-only hello naming `name`, an error for other such hellos, and the
// ordinary certificate for every other hello.
CertificateSource ValidationSource(const std::string& name, ServedCertificatePtr validation,
                                   ServedCertificatePtr ordinary) {
  // Captures by value, because the source is stored in the context and is called long after the
  // arguments of this function are gone.
  return
      [=](const ClientHelloSummary& hello, CertificateReady) -> std::optional<Result<ServedCertificatePtr>> {
        if (!IsAcmeTlsHello(hello)) return Result<ServedCertificatePtr>(ordinary);
        // Reached only by hellos that IsAcmeTlsHello accepts, so a name without a validation does
        // not affect ordinary clients, whatever name they ask for.
        if (hello.serverName != name) return Result<ServedCertificatePtr>(Error("no validation in progress"));
        return Result<ServedCertificatePtr>(validation);
      };
}

TEST(TlsConnection, AlpnValidationGetsItsCertificateAndProtocolAndNothingElseDoes) {
  const std::string name = "validated.test";
  // Both certificates carry the same name, so a mix-up would not show in the name. The X509_cmp
  // below is what tells them apart.
  auto validation = SelfSignedCertificate(name);
  auto ordinary = SelfSignedCertificate(name);
  auto context = NewContext(ValidationSource(name, validation, ordinary));
  struct Case {
    const char* what;
    std::string serverName;
    std::vector<std::string> alpn;
    bool completes;
    ServedCertificatePtr presented;  // when it completes
    std::string selected;
  };
  // The last row is the subtle one: a client offering "h2" and "acme-tls/1" together counts as an
  // ordinary client. It gets the ordinary certificate and no protocol is selected, although it
  // offered two.
  const Case cases[] = {
      {"validation", name, {"acme-tls/1"}, true, validation, "acme-tls/1"},
      {"no validation for the name", "other.test", {"acme-tls/1"}, false, nullptr, ""},
      {"no ALPN", name, {}, true, ordinary, ""},
      {"other protocols", name, {"h2", "http/1.1"}, true, ordinary, ""},
      {"acme-tls/1 among others", name, {"h2", "acme-tls/1"}, true, ordinary, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<std::pair<Error, bool>> outcome;
    TlsTestServer server(*context, [&](TlsSession& s) {
      Error e = s.Handshake();
      // Must be true for the first row alone. The handler learns from it that the connection
      // served a validation and not a visitor.
      outcome.set_value({e, s.connection().AnsweredValidation()});
    });
    TlsTestClient client(server.port(), {.serverName = c.serverName, .alpn = c.alpn});
    ASSERT_EQ(client.Handshake(), c.completes);
    auto [error, answered] = outcome.get_future().get();
    EXPECT_EQ(!error, c.completes);
    EXPECT_EQ(answered, c.selected == "acme-tls/1");
    if (!c.completes) {
      // A source error for a validation hello is answered with no_application_protocol, unlike the
      // internal_error that a refused lookup gets for an ordinary hello.
      EXPECT_EQ(client.alertReceived(), SSL_AD_NO_APPLICATION_PROTOCOL);
      continue;
    }
    EXPECT_EQ(SelectedProtocol(client.ssl()), c.selected);
    // The get0 call lends the certificate: it belongs to the SSL object and must not be freed
    // here.
    X509* peer = SSL_get0_peer_certificate(client.ssl());
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(X509_cmp(peer, c.presented->certs[0].get()), 0);
  }
}

TEST(TlsConnection, AlpnValidationIsNeverResumedNorTicketed) {
  const std::string name = "validated.test";
  auto validation = SelfSignedCertificate(name);
  auto context = NewContext(ValidationSource(name, validation, SelfSignedCertificate(name)));
  TlsTestServer server(*context, [&](TlsSession& s) {
    (void)s.Handshake();  // the clients below judge the outcome
  });

  TlsTestClient ordinary(server.port(), {.serverName = name});
  ASSERT_TRUE(ordinary.Handshake());
  SSL_SESSION* session = ordinary.TakeSession();
  ASSERT_NE(session, nullptr);
  // A precondition for the rest of the test: without a ticket to offer, the second client could
  // not resume anyway and the check would prove nothing.
  ASSERT_TRUE(SSL_SESSION_has_ticket(session));

  // Offers the ordinary session for the same name together with the validation protocol. A resumed
  // TLS 1.2 handshake sends no certificate, so accepting the ticket would hide the validation
  // certificate from the client.
  TlsTestClient check(server.port(), {.serverName = name, .session = session, .alpn = {"acme-tls/1"}});
  ASSERT_TRUE(check.Handshake());
  EXPECT_FALSE(SSL_session_reused(check.ssl())) << "the validation certificate must be presented";
  EXPECT_EQ(X509_cmp(SSL_get0_peer_certificate(check.ssl()), validation->certs[0].get()), 0);
  EXPECT_EQ(SelectedProtocol(check.ssl()), "acme-tls/1");
  // The server closes after the handshake; a ticket would have come before its Finished.
  SSL_SESSION* after = check.TakeSession();
  EXPECT_FALSE(SSL_SESSION_has_ticket(after));
  // The sessions from TakeSession() belong to the test, so both are freed here.
  SSL_SESSION_free(after);
  SSL_SESSION_free(session);
}

TEST(TlsConnection, SlowHandshakeIsGivenUpButCertificateWaitDoesNotCount) {
  auto cert = SelfSignedCertificate("idle.test");
  std::vector<std::thread> answering;
  std::mutex answeringMu;
  auto context = NewContext(
      [&](const ClientHelloSummary&, CertificateReady done) -> std::optional<Result<ServedCertificatePtr>> {
        // Only the last client sends a complete hello, so the callback runs once and one thread is
        // added; the silent and the trickling client never get as far as a lookup.
        std::lock_guard lock(answeringMu);
        answering.emplace_back([cert, done] {
          std::this_thread::sleep_for(900ms);  // three idle limits
          done(cert);
        });
        return std::nullopt;
      });
  // Set before the server exists, so that it holds from the first connection on.
  context->setHandshakeLimit(300ms);
  Seen seen;
  TlsTestServer server(*context, [&](TlsSession& s) {
    Error e = s.Handshake();
    seen.Record(s.connection(), e);
  });

  // Silent client: the server gives up and closes.
  int silent = testing::ConnectLoopback(server.port(), 10s);
  ASSERT_GE(silent, 0);
  char byte;
  // recv returns 0 on an orderly close, so this also shows that the server sends no bytes, such as
  // an alert, to a client that stayed silent.
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
  ::close(silent);

  // A client that sends a byte of its hello record now and then: the limit is for the
  // handshake as a whole, not for each wait.
  int trickle = testing::ConnectLoopback(server.port(), 10s);
  ASSERT_GE(trickle, 0);
  const unsigned char header[] = {0x16, 0x03, 0x01, 0x01, 0x00};  // a 256-byte record follows
  ASSERT_EQ(::send(trickle, header, sizeof header, MSG_NOSIGNAL), 5);
  auto started = std::chrono::steady_clock::now();
  bool closed = false;
  // At one byte per 100 ms the announced 256 bytes would take 25.6 s, so the record cannot be
  // complete within the 5 s of this loop. Only the server's limit can set closed before that.
  while (!closed && std::chrono::steady_clock::now() - started < 5s) {
    pollfd p{.fd = trickle, .events = POLLIN};
    // The poll both sets the pace and watches for the end. A timeout means that the server is
    // still waiting, and another byte is sent; readiness means that the connection has been closed
    // or reset, or that data such as an alert is there to be read first.
    if (::poll(&p, 1, 100) > 0) {
      closed = ::recv(trickle, &byte, 1, 0) <= 0;
    } else {
      const unsigned char one = 0x01;
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
      // would end the test process.
      closed = ::send(trickle, &one, 1, MSG_NOSIGNAL) != 1;
    }
  }
  EXPECT_TRUE(closed) << "a client sending a byte every 100 ms kept its handshake for 5 s";
  // The limit is 300 ms and the bound 3 s, which leaves room for a slow machine while still
  // failing if each byte restarted the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ::close(trickle);

  // A client that waits for a slow certificate completes.
  TlsTestClient client(server.port(), {.serverName = "idle.test"});
  EXPECT_TRUE(client.Handshake());
  ASSERT_TRUE(server.WaitForHandlers());
  for (auto& t : answering) t.join();
  std::lock_guard lock(seen.mu);
  // The three clients ran one after another, so the entries are in order: silent, trickling, and
  // the one that waited 900 ms for its certificate and still completed under a 300 ms limit.
  ASSERT_EQ(seen.errors.size(), 3u);
  EXPECT_TRUE(seen.errors[0]);
  EXPECT_TRUE(seen.errors[1]);
  EXPECT_FALSE(seen.errors[2]);
}

// The relay's use of a connection: one owner reading and writing in turn, as the socket
// allows, while the peer sends and reads at once; 4 MiB each way, every byte in order.
TEST(TlsConnection, InterleavedReadsAndWritesMoveLargeAmountsBothWays) {
  constexpr std::size_t kSize = 4 << 20;
  auto context = NewContext(Immediate(SelfSignedCertificate("duplex.test")));
  // Different seeds give each direction its own contents, so bytes that ended up in the wrong
  // direction would be noticed.
  const std::string toClient = Pattern(kSize, 1), toServer = Pattern(kSize, 2);
  struct Outcome {
    std::size_t sent = 0, received = 0;
    bool unchanged = true;
    Error error;
  };
  std::promise<Outcome> outcome;
  TlsTestServer server(*context, [&](TlsSession& s) {
    Outcome o;
    o.error = s.Handshake();
    TlsConnection& c = s.connection();
    std::vector<std::byte> in(32768);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Each round tries both directions once without blocking, so neither can starve the other. An
    // error from either side ends the loop and becomes the outcome.
    while (!o.error && (o.sent < kSize || o.received < kSize)) {
      bool moved = false;
      if (c.HasPendingOutput()) (void)c.Flush();
      // New data is handed over only when earlier output has left. Otherwise the unsent output
      // could keep growing while the peer is slow to read.
      if (o.sent < kSize && !c.HasPendingOutput()) {
        const std::size_t n = std::min<std::size_t>(32768, kSize - o.sent);
        WriteResult w = c.Write(Bytes(toClient).subspan(o.sent, n));
        // Write may take less than it was offered. Moving on by w.n, not n, makes the next round
        // continue at the first byte not taken.
        o.sent += w.n;
        moved = moved || w.n > 0;
        if (w.error) o.error = w.error;
      }
      if (o.received < kSize && c.MayRead()) {
        ReadResult r = c.Read(in);
        // The length is capped so that a surplus from the peer cannot make memcmp run past
        // toServer. With 4194000 bytes received and a read of 1000, only the remaining 304 are
        // compared; the surplus still shows in the final count.
        if (std::memcmp(in.data(), toServer.data() + o.received, std::min(r.n, kSize - o.received)) != 0)
          o.unchanged = false;
        o.received += r.n;
        moved = moved || r.n > 0;
        if (r.error) o.error = r.error;
        if (r.eof) o.error = Error("unexpected end");
      }
      // Waits only after a round in which nothing moved. Waiting after progress could sleep
      // although more data can be handled at once.
      if (!moved && !o.error) o.error = s.Wait(deadline);
    }
    // The loop ends when the last bytes have been accepted by Write, which can be before they are
    // on the socket. Without this flush the client could miss the tail.
    if (!o.error) o.error = s.FlushAll(deadline);
    outcome.set_value(o);
  });

  TlsTestClient client(server.port(), {.serverName = "duplex.test"});
  ASSERT_TRUE(client.Handshake());
  // One thread serves both directions at the client. A blocking write could stall while the server
  // in turn waits for its own output to be read, so the socket must not block.
  ASSERT_EQ(fcntl(client.fd(), F_SETFL, fcntl(client.fd(), F_GETFL) | O_NONBLOCK), 0);
  std::string got;
  got.reserve(kSize);
  std::vector<char> in(65536);
  std::size_t written = 0;
  auto end = std::chrono::steady_clock::now() + 30s;
  while ((written < kSize || got.size() < kSize) && std::chrono::steady_clock::now() < end) {
    // POLLOUT is asked for only while there is data left to send. An idle socket is nearly always
    // writable, and polling for it would turn the loop into a busy one.
    pollfd p{client.fd(), static_cast<short>(POLLIN | (written < kSize ? POLLOUT : 0)), 0};
    ::poll(&p, 1, 100);
    std::size_t n = 0;
    // A write that could not finish leaves written unchanged, so the next attempt passes the same
    // pointer and length, as OpenSSL requires of a retry.
    if (written < kSize && SSL_write_ex(client.ssl(), toServer.data() + written,
                                        std::min<std::size_t>(16384, kSize - written), &n) == 1) {
      written += n;
    }
    while (SSL_read_ex(client.ssl(), in.data(), in.size(), &n) == 1) got.append(in.data(), n);
    // The loop does not examine why a call stopped; clearing the queue keeps leftover errors from
    // being blamed on a later call.
    ERR_clear_error();
  }
  EXPECT_EQ(written, kSize);
  EXPECT_EQ(got.size(), kSize);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 4 MiB.
  EXPECT_TRUE(got == toClient) << "the bytes to the client changed";
  auto future = outcome.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  Outcome o = future.get();
  EXPECT_FALSE(o.error) << o.error.text();
  EXPECT_EQ(o.sent, kSize);
  EXPECT_EQ(o.received, kSize);
  EXPECT_TRUE(o.unchanged) << "the bytes to the server changed";
}

// The TCP end between records is the end of the stream; inside a record it is an error.
TEST(TlsConnection, TcpEndIsEofOnlyBetweenRecords) {
  auto context = NewContext(Immediate(SelfSignedCertificate("end.test")));
  std::promise<ReadResult> outcomes[2];
  std::atomic<int> connections{0};
  TlsTestServer server(*context, [&](TlsSession& s) {
    // Connections are numbered in the order they are served. The test waits for the first outcome
    // before it connects the second client, so index 0 is the end between records and index 1 the
    // end inside one.
    std::promise<ReadResult>& outcome = outcomes[connections++];
    std::vector<std::byte> buffer(1024);
    // Starting from the handshake's error makes the loop below skip reading after a failed
    // handshake and report that error instead.
    ReadResult r{.error = s.Handshake()};
    while (!r.eof && !r.error) r = s.Read(buffer);
    outcome.set_value(r);
  });

  TlsTestClient between(server.port(), {.serverName = "end.test"});
  ASSERT_TRUE(between.Handshake());
  // The record is sent whole and only then is the sending side shut down, without a close_notify,
  // so the TCP end falls exactly on a record boundary.
  ASSERT_TRUE(between.Write("whole record"));
  ::shutdown(between.fd(), SHUT_WR);
  auto first = outcomes[0].get_future();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  ReadResult atBoundary = first.get();
  EXPECT_TRUE(atBoundary.eof);
  EXPECT_FALSE(atBoundary.error);

  TlsTestClient inside(server.port(), {.serverName = "end.test"});
  ASSERT_TRUE(inside.Handshake());
  // An application data header announcing 0x0040, that is 64 bytes, followed by only 3. The server
  // is left 61 bytes short when the stream ends. It is sent past OpenSSL, which would only write
  // complete records.
  const unsigned char partial[] = {0x17, 0x03, 0x03, 0x00, 0x40, 1, 2, 3};
  ASSERT_EQ(::send(inside.fd(), partial, sizeof partial, 0), static_cast<ssize_t>(sizeof partial));
  ::shutdown(inside.fd(), SHUT_WR);
  auto second = outcomes[1].get_future();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  ReadResult midRecord = second.get();
  // An end inside a record must not look like a normal eof, or a caller would take a truncated
  // stream for a complete one.
  EXPECT_FALSE(midRecord.eof);
  EXPECT_TRUE(midRecord.error);
}

TEST(TlsConnection, RenegotiationStopsBothDirections) {
  auto context = NewContext(Immediate(SelfSignedCertificate("reneg.test")));
  std::promise<std::pair<Error, Error>> outcome;
  TlsTestServer server(*context, [&](TlsSession& s) {
    std::vector<std::byte> buffer(1024);
    ReadResult r{.error = s.Handshake()};
    while (!r.error && !r.eof) r = s.Read(buffer);
    std::string late = "too late";
    // The read has already failed by now. The write must fail too, because the refused
    // renegotiation ends the connection as a whole and not just its reading side.
    Error written = s.WriteAll(Bytes(late));
    outcome.set_value({r.error, written});
  });

  TlsTestClient client(server.port(), {.serverName = "reneg.test"});
  ASSERT_TRUE(client.Handshake());
  ASSERT_TRUE(client.Write("before"));
  // This call only marks the connection for renegotiation; nothing is sent until the
  // SSL_do_handshake that follows.
  ASSERT_EQ(SSL_renegotiate(client.ssl()), 1);
  SSL_do_handshake(client.ssl());  // sends the new hello
  client.Read();                   // takes in the answer
  EXPECT_EQ(client.alertReceived(), SSL_AD_NO_RENEGOTIATION);

  auto future = outcome.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto [readError, writeError] = future.get();
  EXPECT_TRUE(readError);
  EXPECT_TRUE(writeError);
}

}  // namespace
}  // namespace tolvex
