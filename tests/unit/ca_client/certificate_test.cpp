#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "ca_client/detail/acme_client.h"
#include "ca_client/fakes.h"
#include "ca_client/test_keys.h"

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
    R"("new-cert":"https://ca.test/new-cert"})";

TEST(Csr, SubjectCommonNameOnlyAndSignatureByKey) {
  struct Case {
    PKey key;
    int signatureNid;
  } cases[] = {{testing::EcKey("P-256"), NID_ecdsa_with_SHA256},
               {testing::EcKey("P-384"), NID_ecdsa_with_SHA384},
               {testing::EcKey("P-521"), NID_ecdsa_with_SHA512},
               {testing::RsaKey(), NID_sha256WithRSAEncryption}};
  for (const auto& c : cases) {
    Der der = *BuildCsr(c.key, "Www.Example.com");
    const unsigned char* p = der.data();
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(p, der.data() + der.size());
    X509_NAME* subject = X509_REQ_get_subject_name(req);
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(cn);
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value)),
        "Www.Example.com");
    EXPECT_EQ(X509_REQ_get_attr_count(req), 0);
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    EXPECT_EQ(exts == nullptr ? 0 : sk_X509_EXTENSION_num(exts), 0);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    EXPECT_EQ(X509_REQ_get_signature_nid(req), c.signatureNid);
    EXPECT_EQ(X509_REQ_verify(req, c.key.get()), 1);
    EXPECT_EQ(X509_REQ_get_version(req), 0);
    X509_REQ_free(req);
  }
  EXPECT_FALSE(BuildCsr(testing::EcKey("secp256k1"), "example.com").ok());
}

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(NotBefore, LocalTimeWithItsOffset) {
  const std::time_t when = 1700000000;  // 2023-11-14 22:13:20 UTC
  struct Case {
    const char* tz;
    const char* text;
  } cases[] = {{"UTC0", "2023-11-14T22:13:20Z"},
               {"EET-2", "2023-11-15T00:13:20+02:00"},
               {"NST+3:30", "2023-11-14T18:43:20-03:30"}};
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(FormatNotBefore(when), c.text) << c.tz;
  }
}

class CertificateRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    routes_.On("GET " + std::string(kDirUrl), {Reply(200, kDirectory, {{"Replay-Nonce", "n0"}})});
    routes_.On("HEAD https://ca.test/new-cert", {Reply(200, "", {{"Replay-Nonce", "h"}})});
    transport_.SetHandler(routes_.Handler());
  }
  CaClient& Client() {
    client_ = std::make_unique<CaClient>(
        testing::EcKey("P-256"),
        CaClientSettings{.directoryUrl = kDirUrl, .transport = &transport_, .sleep = sleeper_.AsSleeper()});
    return *client_;
  }
  // A certificate reply: body, then one Link header per up target.
  static HttpReply Cert(int status, std::string body, const std::vector<std::string>& up,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    for (const auto& u : up) headers.emplace_back("Link", "<" + u + ">;rel=\"up\"");
    return Reply(status, std::move(body), std::move(headers));
  }
  void NewCert(HttpReply reply) {
    reply.headers.Add("Location", "https://ca.test/cert/1");
    routes_.On("POST https://ca.test/new-cert", {std::move(reply)});
  }
  static std::vector<std::string> Texts(const std::vector<Der>& chain) {
    std::vector<std::string> out;
    for (const Der& d : chain) out.emplace_back(d.begin(), d.end());
    return out;
  }
  Result<CaClient::IssuedChain> Request() {
    return Client().RequestCertificate(Deadline::Never(), Der{1, 2, 3});
  }

  Routes routes_;
  FakeTransport transport_;
  FakeSleeper sleeper_;
  std::unique_ptr<CaClient> client_;
};

TEST_F(CertificateRequest, NewCertRequestObject) {
  NewCert(Cert(201, "LEAF", {"https://ca.test/issuer"}));
  routes_.On("GET https://ca.test/issuer", {Cert(200, "ISSUER", {})});
  ASSERT_TRUE(Request().ok());
  auto reqs = transport_.requests();
  auto post = std::find_if(reqs.begin(), reqs.end(), [](const HttpRequest& r) { return r.method == "POST"; });
  ASSERT_NE(post, reqs.end());
  auto jws = testing::DecodeJws(post->body);
  std::string text = jws.payloadText;
  EXPECT_EQ(text.rfind(R"({"resource":"new-cert","csr":"AQID","notBefore":")", 0), 0u) << text;
  EXPECT_EQ(jws.payload.size(), 3u);
  EXPECT_EQ(post->maxBodyBytes, kMaxCertificateBytes + 1);
}

TEST_F(CertificateRequest, ChainIsBuiltDepthFirstInHeaderOrder) {
  NewCert(Cert(201, "LEAF", {"https://ca.test/i1", "https://ca.test/i2"}));
  routes_.On("GET https://ca.test/i1", {Cert(200, "I1", {"https://ca.test/root1"})});
  routes_.On("GET https://ca.test/root1", {Cert(200, "ROOT1", {})});
  routes_.On("GET https://ca.test/i2", {Cert(200, "I2", {})});
  auto issued = Request();
  ASSERT_TRUE(issued.ok()) << issued.error().text();
  EXPECT_EQ(Texts(issued->chain), (std::vector<std::string>{"LEAF", "I1", "ROOT1", "I2"}));
  EXPECT_EQ(issued->url, "https://ca.test/cert/1");
}

TEST_F(CertificateRequest, NewCertReplyMustBe201WithUpLinks) {
  struct Case {
    HttpReply reply;
    bool ok;
  } cases[] = {
      {Cert(200, "LEAF", {"https://ca.test/i"}), false},
      {Cert(202, "LEAF", {"https://ca.test/i"}), false},
      {Cert(201, "LEAF", {}), false},
      {Cert(201, "LEAF", std::vector<std::string>(6, "https://ca.test/i")), false},
      {Cert(201, "LEAF", std::vector<std::string>(5, "https://ca.test/i")), true},
  };
  routes_.On("GET https://ca.test/i", {Cert(200, "I", {})});
  for (auto& c : cases) {
    NewCert(c.reply);
    EXPECT_EQ(Request().ok(), c.ok) << c.reply.status << " " << c.reply.headers.Values("Link").size();
  }
}

TEST_F(CertificateRequest, ChainLimits) {
  struct Case {
    int levels;           // issuer levels below the issued certificate
    std::size_t upLinks;  // up links of the first issuer
    bool ok;
  } cases[] = {{5, 1, true}, {6, 1, false}, {1, 5, true}, {1, 6, false}};
  for (const auto& c : cases) {
    NewCert(Cert(201, "LEAF", {"https://ca.test/l0"}));
    for (int i = 0; i < c.levels; ++i) {
      // Named, not temporaries: GCC 12 at -O3 misreads `"x" + std::to_string(i)` as an
      // overlapping copy (a false -Wrestrict).
      const std::string level = std::to_string(i), next = std::to_string(i + 1);
      std::vector<std::string> up;
      if (i + 1 < c.levels) up.push_back("https://ca.test/l" + next);
      if (i == 0 && c.upLinks > 1) up.resize(c.upLinks, "https://ca.test/end");
      routes_.On("GET https://ca.test/l" + level, {Cert(200, "L" + level, up)});
    }
    routes_.On("GET https://ca.test/end", {Cert(200, "END", {})});
    auto issued = Request();
    EXPECT_EQ(issued.ok(), c.ok) << c.levels << " levels, " << c.upLinks << " up links";
    if (issued.ok()) {
      EXPECT_EQ(issued->chain.size(),
                1u + static_cast<std::size_t>(c.levels) + (c.upLinks > 1 ? c.upLinks : 0));
    }
  }
}

TEST_F(CertificateRequest, LoopingUpLinksEndAtTheDepthLimit) {
  NewCert(Cert(201, "LEAF", {"https://ca.test/loop"}));
  routes_.On("GET https://ca.test/loop", {Cert(200, "LOOP", {"https://ca.test/loop"})});
  EXPECT_FALSE(Request().ok());
  EXPECT_EQ(transport_.Log().size(), 2u + 5u);  // directory, POST, then five fetches
}

TEST_F(CertificateRequest, FailedIssuerFetchFails) {
  NewCert(Cert(201, "LEAF", {"https://ca.test/i"}));
  routes_.On("GET https://ca.test/i", {Reply(500, R"({"type":"urn:acme:error:serverInternal"})")});
  auto issued = Request();
  ASSERT_FALSE(issued.ok());
  ASSERT_NE(issued.error().detail<CaError>(), nullptr);
  EXPECT_EQ(issued.error().detail<CaError>()->status, 500);
}

TEST_F(CertificateRequest, CertificateBodyLimit) {
  struct Case {
    std::size_t leafBytes, issuerBytes;
    bool ok;
  } cases[] = {{kMaxCertificateBytes, 10, true},
               {kMaxCertificateBytes + 1, 10, false},
               {10, kMaxCertificateBytes, true},
               {10, kMaxCertificateBytes + 5, false}};
  for (const auto& c : cases) {
    NewCert(Cert(201, std::string(c.leafBytes, 'x'), {"https://ca.test/i"}));
    routes_.On("GET https://ca.test/i", {Cert(200, std::string(c.issuerBytes, 'y'), {})});
    auto issued = Request();
    EXPECT_EQ(issued.ok(), c.ok) << c.leafBytes << " " << c.issuerBytes;
  }
}

TEST_F(CertificateRequest, BrokenBodyReadFails) {
  HttpReply reply = Cert(201, "LE", {"https://ca.test/i"});
  reply.bodyError = Error("connection reset");
  NewCert(reply);
  auto issued = Request();
  ASSERT_FALSE(issued.ok());
  EXPECT_NE(issued.error().text().find("connection reset"), std::string::npos);
}

TEST_F(CertificateRequest, EmptyBodyIsPolledAtItsLocation) {
  NewCert(Cert(201, "", {}, {{"Content-Length", "0"}}));
  routes_.On("GET https://ca.test/cert/1",
             {Reply(202, "", {{"Retry-After", "10"}}), Reply(202), Reply(202, "", {{"Retry-After", "later"}}),
              Cert(200, "LEAF", {"https://ca.test/i"})});
  routes_.On("GET https://ca.test/i", {Cert(200, "I", {})});
  auto issued = Request();
  ASSERT_TRUE(issued.ok()) << issued.error().text();
  EXPECT_EQ(Texts(issued->chain), (std::vector<std::string>{"LEAF", "I"}));
  EXPECT_EQ(sleeper_.waits(),
            (std::vector<milliseconds>{milliseconds(10'000), milliseconds(3'000), milliseconds(3'000)}));
}

TEST_F(CertificateRequest, CertificatePollErrorsAndDeadline) {
  NewCert(Cert(201, "", {}, {{"Content-Length", "0"}}));
  routes_.On("GET https://ca.test/cert/1", {Reply(202), Reply(404)});
  auto issued = Request();
  ASSERT_FALSE(issued.ok());
  ASSERT_NE(issued.error().detail<CaError>(), nullptr);
  EXPECT_EQ(issued.error().detail<CaError>()->status, 404);

  FakeSleeper stopping(/*maxWaits=*/3);
  routes_.On("GET https://ca.test/cert/1", {Reply(202)});
  CaClient ca(
      testing::EcKey("P-256"),
      CaClientSettings{.directoryUrl = kDirUrl, .transport = &transport_, .sleep = stopping.AsSleeper()});
  EXPECT_EQ(ca.RequestCertificate(Deadline::Never(), Der{1}).error(), Deadline::errDeadlineExceeded());
}

}  // namespace
}  // namespace tolvex
