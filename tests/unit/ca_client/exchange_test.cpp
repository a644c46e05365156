#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ca_client/detail/acme_issuer.h"
#include "ca_client/fakes.h"
#include "ca_client/issuer_fixtures.h"
#include "ca_client/test_keys.h"
#include "certificates/cert_cache.h"

namespace tolvex {
namespace {

using std::chrono::milliseconds;
using testing::FakeSleeper;
using testing::FakeTransport;
using testing::Reply;
using testing::Routes;

constexpr const char* kDirUrl = "https://ca.test/directory";
constexpr const char* kDirectory =
    R"({"new-reg":"https://ca.test/new-reg","new-authz":"https://ca.test/new-authz",)"
    R"("new-cert":"https://ca.test/new-cert","meta":{"terms-of-service":"https://ca.test/dir-terms"}})";

std::string Challenge(const std::string& type, const std::string& n, const std::string& extra = "") {
  return R"({"type":")" + type + R"(","uri":"https://ca.test/chall/)" + n + R"(","token":"tok)" + n + "\"" +
         extra + "}";
}
std::string Authz(const std::string& status, const std::vector<std::string>& challenges) {
  std::string list;
  for (const auto& c : challenges) list += (list.empty() ? "" : ",") + c;
  return R"({"status":")" + status + R"(","identifier":{"type":"dns","value":"example.com"},"challenges":[)" +
         list + R"(],"combinations":[[0],[1]]})";
}

TEST(Authorization, DecodesChallengesWithDefaultsAndErrors) {
  auto authz = DecodeAuthorization(
      Authz("pending",
            {Challenge("tls-sni-01", "1"),
             Challenge("http-01", "2",
                       R"(,"Status":"invalid","error":{"status":403,"type":"urn:acme:error:unauthorized",)"
                       R"("detail":"no"})")}));
  ASSERT_TRUE(authz.ok()) << authz.error().text();
  EXPECT_EQ(authz->identifier.value, "example.com");
  ASSERT_EQ(authz->challenges.size(), 2u);
  EXPECT_EQ(authz->challenges[0].status, "pending");
  EXPECT_EQ(authz->challenges[0].url, "https://ca.test/chall/1");
  EXPECT_FALSE(authz->challenges[0].error.has_value());
  EXPECT_EQ(authz->challenges[1].status, "invalid");
  ASSERT_TRUE(authz->challenges[1].error.has_value());
  EXPECT_EQ(authz->challenges[1].error->status, 403);
  EXPECT_EQ(authz->combinations, (std::vector<std::vector<int>>{{0}, {1}}));
  for (const char* bad : {"", "[]", R"({"status":1})", R"({"challenges":{}})", R"({"challenges":[1]})",
                          R"({"identifier":"x"})", R"({"challenges":[{"token":5}]})"}) {
    EXPECT_FALSE(DecodeAuthorization(bad).ok()) << bad;
  }
}

TEST(Authorization, ChallengeChoice) {
  struct Case {
    std::vector<std::string> types;
    int chosen;  // index, -1 for none
  } cases[] = {
      {{"tls-sni-01", "http-01", "tls-sni-01"}, 2},
      {{"tls-sni-01", "tls-sni-02", "tls-sni-02"}, 1},
      {{"tls-sni-02", "tls-sni-01"}, 0},
      {{"http-01", "dns-01"}, -1},
      {{"TLS-SNI-01"}, -1},
      {{}, -1},
  };
  for (const auto& c : cases) {
    std::vector<CaChallenge> challenges;
    for (const auto& t : c.types) challenges.push_back(CaChallenge{.type = t});
    const CaChallenge* chosen = ChooseChallenge(challenges);
    EXPECT_EQ(chosen == nullptr ? -1 : static_cast<int>(chosen - challenges.data()), c.chosen);
  }
}

std::vector<std::string> SanNames(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS)
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                       ASN1_STRING_length(n->d.dNSName));
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(ValidationCert, NamesOfBothTypes) {
  FakeTransport transport;
  CaClient ca(testing::P256FromScalar(testing::kP256D), CaClientSettings{.transport = &transport});
  // Computed independently from the key's thumbprint and the token "tok".
  auto sni01 = ca.MakeChallengeCert("tls-sni-01", "tok");
  ASSERT_TRUE(sni01.ok()) << sni01.error().text();
  EXPECT_EQ(sni01->validationName,
            "0b9239ab4883eabbe2d723188e183f7c.86cd14ade579c5e26b8df8563f7ffa9b.acme.invalid");
  EXPECT_EQ(sni01->validationName.size(), 78u);
  EXPECT_EQ(SanNames(sni01->cert->certs.at(0).get()), (std::vector<std::string>{sni01->validationName}));

  auto sni02 = ca.MakeChallengeCert("tls-sni-02", "tok");
  ASSERT_TRUE(sni02.ok());
  std::vector<std::string> expected = {
      "1a7674eb4ee78df7e1ac439a93c3fa8e.3c945784d4dec9fd8e3011738b2f1d62.token.acme.invalid",
      "0b9239ab4883eabbe2d723188e183f7c.86cd14ade579c5e26b8df8563f7ffa9b.ka.acme.invalid"};
  EXPECT_EQ(expected[0].size(), 84u);
  EXPECT_EQ(expected[1].size(), 81u);
  EXPECT_EQ(sni02->validationName, expected[0]);
  EXPECT_EQ(SanNames(sni02->cert->certs.at(0).get()), expected);

  EXPECT_FALSE(ca.MakeChallengeCert("http-01", "tok").ok());
  CaClient unsupported(testing::EcKey("secp256k1"), CaClientSettings{.transport = &transport});
  EXPECT_FALSE(unsupported.MakeChallengeCert("tls-sni-01", "tok").ok());
  EXPECT_TRUE(transport.requests().empty());
}

TEST(ValidationCert, CertificateContents) {
  FakeTransport transport;
  CaClient ca(testing::EcKey("P-256"), CaClientSettings{.transport = &transport});
  auto a = ca.MakeChallengeCert("tls-sni-02", "t");
  auto b = ca.MakeChallengeCert("tls-sni-02", "t");
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->cert->chain().size(), 1u);
  EXPECT_EQ(a->cert->leaf, nullptr);
  X509* cert = a->cert->certs.at(0).get();
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 0);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1);
  int days = -1, secs = -1;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
  EXPECT_EQ(days * 86400 + secs, 86400);
  EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(cert)), 0);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(cert), 0);
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_EQ(bc->ca, 0);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(EVP_PKEY_get_bits(a->cert->privateKey.get()), 256);
  EXPECT_EQ(X509_check_private_key(cert, a->cert->privateKey.get()), 1);
  EXPECT_NE(EVP_PKEY_eq(a->cert->privateKey.get(), b->cert->privateKey.get()), 1) << "a fresh key every time";
}

class Poll : public ::testing::Test {
 protected:
  Result<CaAuthorization> Run(std::vector<HttpReply> replies, std::size_t maxWaits = 1000) {
    routes_.On("GET https://ca.test/authz/1", std::move(replies));
    transport_.SetHandler(routes_.Handler());
    sleeper_ = std::make_unique<FakeSleeper>(maxWaits);
    CaClient ca(
        testing::EcKey("P-256"),
        CaClientSettings{.directoryUrl = kDirUrl, .transport = &transport_, .sleep = sleeper_->AsSleeper()});
    return ca.PollAuthorization(Deadline::Never(), "https://ca.test/authz/1");
  }
  std::vector<long long> WaitFloorsMs() const {
    std::vector<long long> out;
    for (auto w : sleeper_->waits()) out.push_back(w.count() / 1000 * 1000);
    return out;
  }

  Routes routes_;
  FakeTransport transport_;
  std::unique_ptr<FakeSleeper> sleeper_;
};

TEST_F(Poll, ErrorStatusesBackOffAndPendingRepliesKeepTheStep) {
  auto authz = Run({Reply(404), Reply(404), Reply(404), Reply(404), Reply(200, Authz("pending", {})),
                    Reply(200, Authz("valid", {}))});
  ASSERT_TRUE(authz.ok()) << authz.error().text();
  EXPECT_EQ(authz->url, "https://ca.test/authz/1");
  EXPECT_EQ(WaitFloorsMs(), (std::vector<long long>{2000, 4000, 8000, 10000, 10000}));
}

TEST_F(Poll, PendingAndUndecodableRepliesWaitAboutOneSecond) {
  auto authz = Run({Reply(200, Authz("pending", {})), Reply(202, "not json"),
                    Reply(200, R"({"status":"processing"})"), Reply(202, Authz("valid", {}))});
  ASSERT_TRUE(authz.ok());
  EXPECT_EQ(WaitFloorsMs(), (std::vector<long long>{1000, 1000, 1000}));
}

TEST_F(Poll, RetryAfterSetsTheWait) {
  auto authz =
      Run({Reply(200, Authz("pending", {}), {{"Retry-After", "7"}}), Reply(200, Authz("valid", {}))});
  ASSERT_TRUE(authz.ok());
  EXPECT_EQ(sleeper_->waits(), (std::vector<milliseconds>{milliseconds(7000)}));
}

TEST_F(Poll, InvalidGivesAuthorizationFailedWithTheChallengeErrors) {
  auto authz = Run({Reply(200, Authz("invalid", {Challenge("tls-sni-02", "1"),
                                                 Challenge("tls-sni-01", "2",
                                                           R"(,"error":{"type":"urn:acme:error:connection",)"
                                                           R"("detail":"refused"})")}))});
  ASSERT_FALSE(authz.ok());
  const AuthorizationFailed* failed = authz.error().detail<AuthorizationFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->url, "https://ca.test/authz/1");
  EXPECT_EQ(failed->identifier, "example.com");
  ASSERT_EQ(failed->errors.size(), 1u);
  EXPECT_EQ(failed->errors[0].detail, "refused");
  EXPECT_NE(authz.error().text().find("example.com"), std::string::npos);
}

TEST_F(Poll, NeverEndingPendingEndsAtTheDeadline) {
  EXPECT_EQ(Run({Reply(200, Authz("pending", {}))}, 20).error(), Deadline::errDeadlineExceeded());
  EXPECT_EQ(sleeper_->waits().size(), 20u);
  EXPECT_EQ(Run({Reply(503)}, 20).error(), Deadline::errDeadlineExceeded());
}

TEST_F(Poll, TransportFailureEndsAtOnce) {
  transport_.SetHandler([](const HttpRequest&) -> Result<HttpReply> { return Error("refused"); });
  CaClient ca(testing::EcKey("P-256"), CaClientSettings{.directoryUrl = kDirUrl, .transport = &transport_});
  EXPECT_EQ(ca.PollAuthorization(Deadline::Never(), "https://ca.test/authz/1").error().text(), "refused");
}

// --- The issuer: account key, registration, authorization, issuance -----------

using testing::ChallengeRecorder;
using testing::MakeLeaf;
using testing::TempDir;

class Issuer : public ::testing::Test {
 protected:
  void SetUp() override {
    routes_.On("GET " + std::string(kDirUrl), {Reply(200, kDirectory, {{"Replay-Nonce", "d"}})});
    for (const char* url : {"new-reg", "new-authz", "new-cert", "reg/1", "chall/1", "chall/2", "chall/3"})
      routes_.On("HEAD https://ca.test/" + std::string(url), {Reply(405, "", {{"Replay-Nonce", "h"}})});
    routes_.On("POST https://ca.test/new-reg", {Reply(201, "{}", {{"Location", "https://ca.test/reg/1"}})});
    transport_.SetHandler(routes_.Handler());
  }
  AcmeIssuer& MakeIssuer() {
    issuer_ = std::make_unique<AcmeIssuer>(AcmeIssuerSettings{
        .cache = CertCache(dir_.path()),
        .putChallengeCert = [this](const Deadline&, const std::string& name,
                                   ServedCertificatePtr) { challenges_.Put(name); },
        .removeChallengeCert = [this](const std::string& name) { challenges_.Remove(name); },
        .prompt =
            [this](const std::string& terms) {
              prompted_.push_back(terms);
              return true;
            },
        .client = {.directoryUrl = kDirUrl, .transport = &transport_, .sleep = sleeper_.AsSleeper()},
    });
    return *issuer_;
  }
  // The decoded payloads of the POSTs, in order, as "url payload".
  std::vector<std::string> Posts() const {
    std::vector<std::string> out;
    for (const auto& r : transport_.requests())
      if (r.method == "POST") out.push_back(r.url + " " + testing::DecodeJws(r.body).payloadText);
    return out;
  }
  std::vector<std::string> PostUrls() const {
    std::vector<std::string> out;
    for (const auto& r : transport_.requests())
      if (r.method == "POST") out.push_back(r.url);
    return out;
  }
  void IssueChainFor(const std::string& name, const PKey& key) {
    HttpReply cert =
        Reply(201, "", {{"Location", "https://ca.test/cert/1"}, {"Link", "<https://ca.test/i>;rel=up"}});
    Der leaf = MakeLeaf(name, key);
    cert.body.assign(leaf.begin(), leaf.end());
    routes_.On("POST https://ca.test/new-cert", {cert});
    Der issuer = MakeLeaf("issuer.test", testing::EcKey("P-256"));
    routes_.On("GET https://ca.test/i", {Reply(200, std::string(issuer.begin(), issuer.end()))});
  }
  void AuthzReply(const std::string& body) {
    routes_.On("POST https://ca.test/new-authz",
               {Reply(201, body, {{"Location", "https://ca.test/authz/1"}})});
  }

  TempDir dir_;
  Routes routes_;
  FakeTransport transport_;
  FakeSleeper sleeper_;
  ChallengeRecorder challenges_;
  std::vector<std::string> prompted_;
  std::unique_ptr<AcmeIssuer> issuer_;
};

TEST_F(Issuer, FirstRegistrationMakesTheAccountKeyAndPostsOnlyTheResource) {
  auto client = MakeIssuer().RegisteredClient(Deadline::Never());
  ASSERT_TRUE(client.ok()) << client.error().text();
  std::string entry = dir_.Read(kAccountKeyEntry);
  EXPECT_EQ(entry.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(entry.find("-----BEGIN", 1), std::string::npos) << "one block only";
  EXPECT_EQ(std::filesystem::status(dir_.path() + "/" + kAccountKeyEntry).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(Posts(), (std::vector<std::string>{R"(https://ca.test/new-reg {"resource":"new-reg"})"}));
  EXPECT_TRUE(prompted_.empty());
  // Registered once for the life of the issuer; the stored key is the one in use.
  ASSERT_TRUE(issuer_->RegisteredClient(Deadline::Never()).ok());
  EXPECT_EQ(Posts().size(), 1u);
  auto stored = issuer_->LoadAccountKey(Deadline::Never());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(EVP_PKEY_eq(stored->get(), (*client)->accountKey().get()), 1);
  EXPECT_EQ(dir_.Read(kAccountKeyEntry), entry);
}

TEST_F(Issuer, TermsAreAgreedThroughRegExactlyWhenTheLinkOffersNewOnes) {
  struct Case {
    std::string body;
    bool withLink;
    bool update;
  } cases[] = {{"{}", true, true},
               {R"({"agreement":"https://ca.test/terms/v2"})", true, false},
               {R"({"agreement":"https://ca.test/terms/v1"})", true, true},
               {"{}", false, false}};
  for (const auto& c : cases) {
    HttpReply reg = Reply(201, c.body, {{"Location", "https://ca.test/reg/1"}});
    if (c.withLink) reg.headers.Add("Link", "<https://ca.test/terms/v2>;rel=\"terms-of-service\"");
    routes_.On("POST https://ca.test/new-reg", {reg});
    routes_.On("POST https://ca.test/reg/1", {Reply(202, R"({"agreement":"https://ca.test/terms/v2"})")});
    auto before = Posts().size();
    prompted_.clear();
    ASSERT_TRUE(MakeIssuer().RegisteredClient(Deadline::Never()).ok()) << c.body;
    auto posts = Posts();
    std::vector<std::string> mine(posts.begin() + static_cast<long>(before), posts.end());
    std::vector<std::string> expected = {R"(https://ca.test/new-reg {"resource":"new-reg"})"};
    if (c.update)
      expected.push_back(
          R"(https://ca.test/reg/1 {"resource":"reg","agreement":"https://ca.test/terms/v2"})");
    EXPECT_EQ(mine, expected) << c.body;
    EXPECT_EQ(prompted_.size(), c.update ? 1u : 0u);
  }
}

// A key the authority knows already (409) counts as registered once the account, read
// back from the refusal's Location, has agreed to the current terms: a registration cut
// short between "new-reg" and its agreement left one that every other request is refused.
TEST_F(Issuer, ConflictReadsTheAccountBackAndAgreesToTermsItHasNotAgreedTo) {
  const std::string terms = "<https://ca.test/terms/v2>;rel=\"terms-of-service\"";
  const std::string lookUp = R"(https://ca.test/reg/1 {"resource":"reg"})";
  const std::string agree = R"(https://ca.test/reg/1 {"resource":"reg","agreement":"https://ca.test/terms/v2"})";
  struct Case {
    std::string what;
    bool location;
    std::vector<HttpReply> accountReplies;
    std::vector<std::string> posts;  // after "new-reg"
    bool registered;
  } cases[] = {
      {"no account URL: taken as it is", false, {}, {}, true},
      {"agreed already", true,
       {Reply(202, R"({"agreement":"https://ca.test/terms/v2"})", {{"Link", terms}})}, {lookUp}, true},
      {"not agreed", true,
       {Reply(202, "{}", {{"Link", terms}}), Reply(202, R"({"agreement":"https://ca.test/terms/v2"})")},
       {lookUp, agree}, true},
      {"the account cannot be read", true, {Reply(500, "{}")}, {lookUp}, false},
  };
  for (const Case& c : cases) {
    HttpReply conflict =
        Reply(409, R"({"type":"urn:acme:error:malformed","detail":"Registration key is already in use"})");
    if (c.location) conflict.headers.Add("Location", "https://ca.test/reg/1");
    routes_.On("POST https://ca.test/new-reg", {conflict});
    routes_.On("POST https://ca.test/reg/1", c.accountReplies);
    auto before = Posts().size();
    AcmeIssuer& issuer = MakeIssuer();
    EXPECT_EQ(issuer.RegisteredClient(Deadline::Never()).ok(), c.registered) << c.what;
    if (c.registered) {
      ASSERT_TRUE(issuer.RegisteredClient(Deadline::Never()).ok()) << c.what;  // nothing sent again
    }
    auto posts = Posts();
    std::vector<std::string> mine(posts.begin() + static_cast<long>(before), posts.end());
    std::vector<std::string> expected = {R"(https://ca.test/new-reg {"resource":"new-reg"})"};
    expected.insert(expected.end(), c.posts.begin(), c.posts.end());
    EXPECT_EQ(mine, expected) << c.what;
  }
}

TEST_F(Issuer, FailedRegistrationStartsOverFromTheDirectory) {
  routes_.On("POST https://ca.test/new-reg", {Reply(500, "{}"), Reply(201, "{}")});
  AcmeIssuer& issuer = MakeIssuer();
  auto first = issuer.RegisteredClient(Deadline::Never());
  ASSERT_FALSE(first.ok());
  ASSERT_NE(first.error().detail<CaError>(), nullptr);
  EXPECT_EQ(first.error().detail<CaError>()->status, 500);
  ASSERT_TRUE(issuer.RegisteredClient(Deadline::Never()).ok());
  auto reqs = transport_.requests();
  std::vector<std::string> jwks;
  int directoryGets = 0;
  for (const auto& r : reqs) {
    if (r.method == "GET" && r.url == kDirUrl) ++directoryGets;
    if (r.method == "POST") jwks.push_back(testing::DecodeJws(r.body).header["jwk"].dump());
  }
  EXPECT_EQ(directoryGets, 2);
  ASSERT_EQ(jwks.size(), 2u);
  EXPECT_EQ(jwks[0], jwks[1]) << "the same stored key registers again";
}

TEST_F(Issuer, AccountKeyEntries) {
  // An RSA key an operator put there signs with RS256.
  PKey rsa = testing::RsaKey();
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(rsa.get(), &der);
  dir_.Write(kAccountKeyEntry, EncodePemBlock("RSA PRIVATE KEY", Der(der, der + len)));
  OPENSSL_free(der);
  ASSERT_TRUE(MakeIssuer().RegisteredClient(Deadline::Never()).ok());
  EXPECT_EQ(testing::DecodeJws(transport_.requests().back().body).header["alg"], "RS256");

  // Only a certificate block: every attempt fails and the entry stays as it was.
  const std::string certOnly = EncodePemBlock("CERTIFICATE", Der{1, 2, 3});
  dir_.Write(kAccountKeyEntry, certOnly);
  auto posts = Posts().size();
  AcmeIssuer& issuer = MakeIssuer();
  EXPECT_FALSE(issuer.RegisteredClient(Deadline::Never()).ok());
  EXPECT_FALSE(issuer.RegisteredClient(Deadline::Never()).ok());
  EXPECT_EQ(dir_.Read(kAccountKeyEntry), certOnly);
  EXPECT_EQ(Posts().size(), posts);

  dir_.Write(kAccountKeyEntry, EncodePemBlock("EC PRIVATE KEY", Der{1, 2, 3}));
  EXPECT_FALSE(MakeIssuer().RegisteredClient(Deadline::Never()).ok());
}

TEST_F(Issuer, AlreadyValidAuthorizationGoesStraightToTheCertificate) {
  AuthzReply(Authz("valid", {Challenge("tls-sni-02", "1")}));
  PKey key = testing::EcKey("P-256");
  IssueChainFor("example.com", key);
  auto issued = MakeIssuer().ObtainCertificate(Deadline::Never(), key, "example.com", nullptr);
  ASSERT_TRUE(issued.ok()) << issued.error().text();
  EXPECT_EQ(issued->chain.size(), 2u);
  EXPECT_NE(issued->leaf, nullptr);
  EXPECT_EQ(PostUrls(), (std::vector<std::string>{"https://ca.test/new-reg", "https://ca.test/new-authz",
                                                  "https://ca.test/new-cert"}));
  EXPECT_TRUE(challenges_.puts().empty());
  EXPECT_EQ(
      Posts()[1],
      R"(https://ca.test/new-authz {"resource":"new-authz","identifier":{"type":"dns","value":"example.com"}})");
}

TEST_F(Issuer, ChallengeIsFiledAnsweredPolledAndRemoved) {
  AuthzReply(Authz("pending", {Challenge("tls-sni-01", "1"), Challenge("tls-sni-02", "2")}));
  routes_.On("POST https://ca.test/chall/2", {Reply(202, Challenge("tls-sni-02", "2"))});
  routes_.On("GET https://ca.test/authz/1",
             {Reply(200, Authz("pending", {})), Reply(200, Authz("valid", {}))});
  PKey key = testing::EcKey("P-256");
  IssueChainFor("example.com", key);
  AcmeIssuer& issuer = MakeIssuer();
  auto issued = issuer.ObtainCertificate(Deadline::Never(), key, "example.com", nullptr);
  ASSERT_TRUE(issued.ok()) << issued.error().text();
  auto puts = challenges_.puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].size(), 84u);
  EXPECT_EQ(challenges_.AwaitRemoves(), puts);
  auto client = issuer.RegisteredClient(Deadline::Never());
  auto ka = (*client)->KeyAuthorization("tok2");
  EXPECT_EQ(Posts()[2],
            R"(https://ca.test/chall/2 {"resource":"challenge","type":"tls-sni-02","keyAuthorization":")" +
                *ka + "\"}");
}

TEST_F(Issuer, FailuresAfterFilingStillRemoveTheChallenge) {
  struct Case {
    const char* what;
    HttpReply answer;
    std::vector<HttpReply> polls;
  } cases[] = {
      {"refused answer", Reply(403, R"({"type":"urn:acme:error:unauthorized"})"), {}},
      {"answer status 201", Reply(201, "{}"), {}},
      {"undecodable answer", Reply(200, "nope"), {}},
      {"invalid authorization", Reply(202, "{}"), {Reply(200, Authz("invalid", {}))}},
      {"deadline", Reply(202, "{}"), {Reply(200, Authz("pending", {}))}},
  };
  for (auto& c : cases) {
    AuthzReply(Authz("pending", {Challenge("tls-sni-01", "1")}));
    routes_.On("POST https://ca.test/chall/1", {c.answer});
    if (!c.polls.empty()) routes_.On("GET https://ca.test/authz/1", c.polls);
    FakeSleeper stopping(/*maxWaits=*/3);
    issuer_ = std::make_unique<AcmeIssuer>(AcmeIssuerSettings{
        .cache = CertCache(dir_.path()),
        .putChallengeCert = [this](const Deadline&, const std::string& name,
                                   ServedCertificatePtr) { challenges_.Put(name); },
        .removeChallengeCert = [this](const std::string& name) { challenges_.Remove(name); },
        .prompt = [](const std::string&) { return true; },
        .client = {.directoryUrl = kDirUrl, .transport = &transport_, .sleep = stopping.AsSleeper()},
    });
    EXPECT_TRUE(issuer_->AuthorizeName(Deadline::Never(), "example.com")) << c.what;
    EXPECT_EQ(challenges_.AwaitRemoves(), challenges_.puts()) << c.what;
    issuer_.reset();
  }
  EXPECT_EQ(challenges_.puts().size(), std::size(cases));
}

TEST_F(Issuer, NoSupportedChallengeSendsNothingMore) {
  AuthzReply(Authz("pending", {Challenge("http-01", "1"), Challenge("dns-01", "2")}));
  PKey key = testing::EcKey("P-256");
  auto issued = MakeIssuer().ObtainCertificate(Deadline::Never(), key, "example.com", nullptr);
  ASSERT_FALSE(issued.ok());
  EXPECT_EQ(transport_.Log().back(), "POST https://ca.test/new-authz");
  EXPECT_TRUE(challenges_.puts().empty());
}

TEST_F(Issuer, NewAuthorizationMustBeCreatedPendingOrValid) {
  struct Case {
    int status;
    std::string body;
  } cases[] = {{200, Authz("pending", {})},
               {201, Authz("invalid", {})},
               {201, Authz("deactivated", {})},
               {201, "garbage"}};
  for (const auto& c : cases) {
    routes_.On("POST https://ca.test/new-authz", {Reply(c.status, c.body)});
    EXPECT_TRUE(MakeIssuer().AuthorizeName(Deadline::Never(), "example.com")) << c.status << c.body;
  }
  EXPECT_TRUE(challenges_.puts().empty());
}

TEST_F(Issuer, IssuedChainMustMatchTheNameAndKey) {
  AuthzReply(Authz("valid", {}));
  PKey key = testing::EcKey("P-256");
  IssueChainFor("other.example.com", key);
  EXPECT_FALSE(MakeIssuer().ObtainCertificate(Deadline::Never(), key, "example.com", nullptr).ok());
  IssueChainFor("example.com", testing::EcKey("P-256"));
  EXPECT_FALSE(MakeIssuer().ObtainCertificate(Deadline::Never(), key, "example.com", nullptr).ok());
}

TEST_F(Issuer, ConcurrentCallersRegisterOnce) {
  AuthzReply(Authz("valid", {}));
  AcmeIssuer& issuer = MakeIssuer();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { ok += issuer.AuthorizeName(Deadline::Never(), "example.com") ? 0 : 1; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  auto urls = PostUrls();
  EXPECT_EQ(std::count(urls.begin(), urls.end(), "https://ca.test/new-reg"), 1);
  EXPECT_EQ(std::count(urls.begin(), urls.end(), "https://ca.test/new-authz"), 8);
  int directoryGets = 0;
  for (const auto& line : transport_.Log()) directoryGets += line == std::string("GET ") + kDirUrl;
  EXPECT_EQ(directoryGets, 1);
}

}  // namespace
}  // namespace tolvex
