// The RFC 8555 client: directory choice, account (with and without external account
// binding), signing for the URL under the account URL, the order with its
// authorizations and tls-alpn-01 challenge, finalize, polls, download, problem
// documents, Retry-After, profiles, renewal information and the binding file.
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <set>

#include "ca_client/detail/acme_issuer.h"
#include "ca_client/fakes.h"
#include "ca_client/issuer_fixtures.h"
#include "ca_client/test_keys.h"
#include "certificates/certificates.h"

namespace tolvex {
namespace {

using std::chrono::milliseconds;
using testing::ChallengeRecorder;
using testing::FakeTransport;
using testing::MakeLeaf;
using testing::Reply;
using testing::Routes;
using testing::TempDir;

constexpr const char* kDirUrl = "https://ca.test/dir";
constexpr const char* kName = "example.com";

// Both arguments are pasted into the JSON as text and must begin with a comma: extra adds members
// beside newNonce, meta adds members inside the meta object after termsOfService.
std::string Directory(const std::string& extra = "", const std::string& meta = "") {
  return R"({"newNonce":"https://ca.test/nonce","newAccount":"https://ca.test/acct","newOrder":"https://ca.test/order",)"
         R"("revokeCert":"https://ca.test/revoke")" +
         extra + R"(,"meta":{"termsOfService":"https://ca.test/terms")" + meta + "}}";
}

// Builds an order for the one name with one authorization. The text in extra is pasted before the
// closing brace, so it needs its own leading comma, as in the certificate URL of a valid order.
std::string Order(const std::string& status, const std::string& extra = "") {
  return R"({"status":")" + status +
         R"(","identifiers":[{"type":"dns","value":"example.com"}],"authorizations":["https://ca.test/authz/1"],)"
         R"("finalize":"https://ca.test/order/1/finalize")" +
         extra + "}";
}

// The http-01 challenge stands first and stays pending, so a client that picked a challenge by
// position instead of by type would answer the wrong one. challengeStatus and challengeExtra
// affect the tls-alpn-01 challenge alone; the extra text needs a leading comma.
std::string Authz(const std::string& status, const std::string& challengeStatus = "pending",
                  const std::string& challengeExtra = "") {
  return R"({"status":")" + status +
         R"(","identifier":{"type":"dns","value":"example.com"},"challenges":[)"
         R"({"type":"http-01","url":"https://ca.test/chall/http","token":"tokhttp","status":"pending"},)"
         R"({"type":"tls-alpn-01","url":"https://ca.test/chall/alpn","token":"tokalpn","status":")" +
         challengeStatus + "\"" + challengeExtra + "}]}";
}

// Joins the blocks in the order given, so the caller puts the leaf first.
std::string Pem(const std::vector<Der>& chain) {
  std::string out;
  for (const Der& der : chain) out += EncodePemBlock("CERTIFICATE", der);
  return out;
}

// The protected header and payload of a signed request; the payload may be empty.
struct Signed {
  // Parsed, because the tests look up single members such as nonce, kid and jwk.
  nlohmann::json header;
  std::string payload;
  // The whole request body as sent, with its parts still in base64url.
  nlohmann::json outer;
};
// Undoes the two layers of a signed request: the body is JSON whose protected and payload members
// are base64url. The header is parsed further, but the payload stays text, because a POST-as-GET
// has an empty payload, which is not JSON. The signature is not checked here.
Signed Decode(const HttpRequest& r) {
  Signed s;
  s.outer = nlohmann::json::parse(r.body);
  s.header = nlohmann::json::parse(*Base64UrlDecode(s.outer["protected"].get<std::string>()));
  s.payload = *Base64UrlDecode(s.outer["payload"].get<std::string>());
  return s;
}

// Records waits; every wait longer than an hour is cut short by the deadline.
class Sleeps {
 public:
  // maxWaits is a second stop beside the one-hour rule: the wait that reaches this count reports
  // the deadline as exceeded, so a poll that would go on for ever ends without real time passing.
  explicit Sleeps(std::size_t maxWaits = 50) : maxWaits_(maxWaits) {}
  Sleeper AsSleeper() {
    // The returned function holds a pointer to this object, which must therefore outlive the
    // client that was given the sleeper.
    return [this](const Deadline&, milliseconds wait) -> Error {
      std::lock_guard lock(mu_);
      // Recorded before the decision below, so a wait that is cut short still shows up in waits().
      waits_.push_back(wait);
      if (wait > std::chrono::hours(1) || waits_.size() >= maxWaits_) return Deadline::errDeadlineExceeded();
      return {};
    };
  }
  std::vector<milliseconds> waits() const {
    // A copy is returned, so the caller can read it without holding the lock.
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  std::size_t maxWaits_;
  std::vector<milliseconds> waits_;
};

// An authority made of canned replies, with an AcmeIssuer talking to it. SetUp installs the
// replies of one full successful issuance; a test replaces the routes it cares about, runs the
// issuer and then inspects the recorded requests, events and waits. The cache directory belongs to
// the fixture, so an issuer made later in the same test finds what an earlier one stored.
class Rfc8555 : public ::testing::Test {
 protected:
  void SetUp() override {
    routes_.On(std::string("GET ") + kDirUrl, {Reply(200, Directory())});
    // The only reply outside POST that carries a nonce; its distinct value lets tests tell it from
    // the numbered ones.
    routes_.On("HEAD https://ca.test/nonce", {Reply(200, "", {{"Replay-Nonce", "head-nonce"}})});
    On("https://ca.test/acct",
       {Reply(201, R"({"status":"valid"})", {{"Location", "https://ca.test/acct/7"}})});
    On("https://ca.test/order", {Reply(201, Order("pending"), {{"Location", "https://ca.test/order/1"}})});
    // Replies are served in order: the first read finds the authorization pending, and the read
    // after the challenge has been answered finds it valid.
    On("https://ca.test/authz/1", {Reply(200, Authz("pending")), Reply(200, Authz("valid", "valid"))});
    On("https://ca.test/chall/alpn", {Reply(200, R"({"type":"tls-alpn-01","status":"processing"})")});
    On("https://ca.test/order/1/finalize", {Reply(200, Order("processing"))});
    // Three reads: ready lets the client finalize, processing makes it wait once more, and valid
    // brings the certificate URL.
    On("https://ca.test/order/1", {Reply(200, Order("ready")), Reply(200, Order("processing")),
                                   Reply(200, Order("valid", R"(,"certificate":"https://ca.test/cert/1")"))});
    // The key has to exist before the chain, because the leaf is made for it; an issued leaf with
    // another key is refused.
    key_ = testing::EcKey("P-256");
    IssueChain(kName, key_);
    // POSTs are noted before they are answered, in the same list that putAlpnCert writes to, so
    // the order between requests and filed certificates can be compared. GET and HEAD are left
    // out. The lock is released before the route is looked up.
    transport_.SetHandler([this](const HttpRequest& r) {
      if (r.method == "POST") {
        std::lock_guard lock(mu_);
        events_.push_back("POST " + r.url);
      }
      return routes_.Handler()(r);
    });
  }
  // Every POST reply carries a fresh nonce, as an authority's do.
  void On(const std::string& url, std::vector<HttpReply> replies) {
    // Nonces are numbered when a route is set up, not when it is served. A test can thus work out
    // which nonce a reply carries from nonces_, and a reply that is served twice repeats its
    // nonce.
    for (HttpReply& r : replies) r.headers.Add("Replay-Nonce", "n-" + std::to_string(++nonces_));
    routes_.On("POST " + url, std::move(replies));
  }
  // Sets both the chain that the tests expect and the download that delivers it. The second
  // certificate is simply another leaf with its own key: it did not sign the first, so these tests
  // say nothing about signatures along the chain.
  void IssueChain(const std::string& name, const PKey& key) {
    Der leaf = MakeLeaf(name, key), issuer = MakeLeaf("issuer.test", testing::EcKey("P-256"));
    chain_ = {leaf, issuer};
    On("https://ca.test/cert/1",
       {Reply(200, Pem(chain_), {{"Content-Type", "application/pem-certificate-chain"}})});
  }
  // Replaces the fixture's issuer, so a reference from an earlier call is dead afterwards. The new
  // issuer reads the directory again but shares dir_, which is how tests try a changed directory
  // with a kept account key. The callbacks and the client settings point back into the fixture.
  AcmeIssuer& MakeIssuer(std::optional<ExternalAccountBinding> eab = std::nullopt, std::string profile = "") {
    issuer_ = std::make_unique<AcmeIssuer>(AcmeIssuerSettings{
        .cache = CertCache(dir_.path()),
        .putChallengeCert = {},
        .removeChallengeCert = {},
        .putAlpnCert =
            [this](const Deadline&, const std::string& name, ServedCertificatePtr cert) {
              {
                // Held just for the two lists; alpn_ is called after the block, outside the lock.
                std::lock_guard lock(mu_);
                events_.push_back("put " + name);
                alpnCerts_.push_back(cert);
              }
              alpn_.Put(name);
            },
        .removeAlpnCert = [this](const std::string& name) { alpn_.Remove(name); },
        .prompt = [](const std::string&) { return true; },
        .client = {.directoryUrl = kDirUrl, .transport = &transport_, .sleep = sleeps_.AsSleeper()},
        .email = "admin@example.com",
        .eab = std::move(eab),
        .profile = std::move(profile),
    });
    return *issuer_;
  }
  // Makes an issuer with default settings on the first call and uses the same one afterwards. A
  // test that has changed the directory must call MakeIssuer itself first. The five minutes are
  // never waited out, since sleeps_ only records.
  Result<IssuedCertificate> Obtain(const X509* replaces = nullptr) {
    AcmeIssuer& issuer = issuer_ ? *issuer_ : MakeIssuer();
    return issuer.ObtainCertificate(Deadline::In(std::chrono::minutes(5)), key_, kName, replaces);
  }
  std::vector<HttpRequest> Posts() const {
    std::vector<HttpRequest> out;
    for (const auto& r : transport_.requests())
      if (r.method == "POST") out.push_back(r);
    return out;
  }
  // Gives the last matching request, or null if there was none. The result points to one static
  // object that the next call overwrites, so use or decode it before asking for another URL.
  const HttpRequest* LastPostTo(const std::string& url) const {
    static HttpRequest found;
    bool any = false;
    for (const auto& r : transport_.requests())
      if (r.method == "POST" && r.url == url) found = r, any = true;
    return any ? &found : nullptr;
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  TempDir dir_;
  Routes routes_;
  FakeTransport transport_;
  Sleeps sleeps_;
  ChallengeRecorder alpn_;
  PKey key_;
  std::vector<Der> chain_;
  // The number of nonces handed out so far; the last reply passed to On carries this number.
  int nonces_ = 0;
  // Guards events_ and alpnCerts_, which the transport handler and the putAlpnCert callback fill
  // while the issuer works.
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  // Holds a share of each filed certificate, so a test can examine it after the issuer has had it
  // removed.
  std::vector<ServedCertificatePtr> alpnCerts_;
  // Declared last and so destroyed first, while the transport, sleeper, recorder and mutex that
  // its callbacks use still exist.
  std::unique_ptr<AcmeIssuer> issuer_;
};

// --- Directory ------------------------------------------------------------------

TEST(Directory8555, TheDocumentDecidesTheProtocol) {
  // The camel-case members select RFC 8555. Both texts start with a comma, as Directory() needs.
  auto rfc =
      DecodeDirectory(Directory(R"(,"renewalInfo":"https://ca.test/ri")",
                                R"(,"externalAccountRequired":true,"profiles":{"classic":"x","short":"y"})"));
  ASSERT_TRUE(rfc.ok()) << rfc.error().text();
  EXPECT_EQ(rfc->protocol, AcmeProtocol::kRfc8555);
  EXPECT_EQ(rfc->newNonceUrl, "https://ca.test/nonce");
  EXPECT_EQ(rfc->newAccountUrl, "https://ca.test/acct");
  EXPECT_EQ(rfc->newOrderUrl, "https://ca.test/order");
  EXPECT_EQ(rfc->renewalInfoUrl, "https://ca.test/ri");
  EXPECT_EQ(rfc->termsUrl, "https://ca.test/terms");
  EXPECT_TRUE(rfc->externalAccountRequired);
  // The names alone are kept; the descriptions "x" and "y" are dropped.
  EXPECT_EQ(rfc->profiles, (std::vector<std::string>{"classic", "short"}));

  // The hyphenated members select the draft protocol, whose terms member is spelled differently
  // too but ends up in the same termsUrl. It has no renewal information, so that URL stays empty.
  auto draft =
      DecodeDirectory(R"({"new-reg":"r","new-authz":"a","new-cert":"c","meta":{"terms-of-service":"t"}})");
  ASSERT_TRUE(draft.ok());
  EXPECT_EQ(draft->protocol, AcmeProtocol::kDraft);
  EXPECT_EQ(draft->termsUrl, "t");
  EXPECT_TRUE(draft->renewalInfoUrl.empty());

  // An incomplete set of either protocol is refused, and so is a mixture: newNonce and newAccount
  // with new-cert completes neither. The last two are valid JSON of the wrong kind and no JSON at
  // all.
  for (const char* bad : {"{}", R"({"newNonce":"n","newAccount":"a"})", R"({"new-reg":"r","new-authz":"a"})",
                          R"({"newNonce":"n","newAccount":"a","new-cert":"c"})", "[]", "not json"}) {
    auto dir = DecodeDirectory(bad);
    ASSERT_FALSE(dir.ok()) << bad;
    EXPECT_NE(dir.error().text().find("directory"), std::string::npos) << dir.error().text();
  }
  // When nothing tells the protocol, the message names the RFC 8555 member that is lacking.
  EXPECT_NE(DecodeDirectory("{}").error().text().find("newOrder"), std::string::npos);
  // An optional meta member may be absent, but one of the wrong type refuses the whole directory:
  // a string instead of a boolean, and a list instead of an object of profiles.
  for (const char* badMeta : {R"(,"externalAccountRequired":"yes")", R"(,"profiles":["a"])"})
    EXPECT_FALSE(DecodeDirectory(Directory("", badMeta)).ok()) << badMeta;
  // All three members are present here, but a URL has to be a string.
  EXPECT_FALSE(DecodeDirectory(R"({"newNonce":1,"newAccount":"a","newOrder":"o"})").ok());
}

// --- The whole issuance -----------------------------------------------------------

TEST_F(Rfc8555, PendingAuthorizationIsValidatedByTlsAlpnAndTheChainDownloaded) {
  // Runs on the unchanged routes of SetUp, in which every reply is served once.
  auto issued = Obtain();
  ASSERT_TRUE(issued.ok()) << issued.error().text();
  // Compared as DER bytes, issuer certificate included, so neither order nor content may change on
  // the way through PEM.
  EXPECT_EQ(issued->chain, chain_);
  ASSERT_NE(issued->leaf, nullptr);

  // The nonce comes from newNonce once; every later one from the replies.
  std::vector<std::string> heads;
  for (const auto& r : transport_.requests())
    if (r.method == "HEAD") heads.push_back(r.url);
  EXPECT_EQ(heads, std::vector<std::string>{"https://ca.test/nonce"});

  // Filed before the challenge is answered, removed afterwards.
  std::vector<std::string> events = Events();
  // The certificate must be filed between reading the authorization and answering the challenge,
  // since the authority may connect as soon as it has the answer. The order is then read once
  // until it is ready, finalized, and read twice more: processing, then valid.
  std::vector<std::string> expected = {
      "POST https://ca.test/acct",       "POST https://ca.test/order",
      "POST https://ca.test/authz/1",    "put example.com",
      "POST https://ca.test/chall/alpn", "POST https://ca.test/authz/1",
      "POST https://ca.test/order/1",    "POST https://ca.test/order/1/finalize",
      "POST https://ca.test/order/1",    "POST https://ca.test/order/1",
      "POST https://ca.test/cert/1"};
  EXPECT_EQ(events, expected);
  // Removal does not go through events_, so it is checked against the recorder.
  EXPECT_EQ(alpn_.AwaitRemoves(), std::vector<std::string>{kName});

  std::vector<HttpRequest> posts = Posts();
  std::set<std::string> nonces;
  for (std::size_t i = 0; i < posts.size(); ++i) {
    Signed s = Decode(posts[i]);
    EXPECT_EQ(s.header["url"], posts[i].url) << "the URL is signed";
    EXPECT_EQ(s.header["alg"], "ES256");
    // insert() reports false for a value already in the set, which is how a repeated nonce would
    // show.
    EXPECT_TRUE(nonces.insert(s.header["nonce"].get<std::string>()).second) << "each nonce is used once";
    // Checks both directions: the first POST uses the nonce from newNonce, and no later one does.
    EXPECT_EQ(s.header["nonce"] == "head-nonce", i == 0);
    if (i == 0) {
      // The authority cannot know an account URL before the account exists, so this one request
      // carries the public key; the later ones carry the URL and must not carry both.
      EXPECT_TRUE(s.header.contains("jwk")) << "newAccount is signed with the key itself";
      EXPECT_FALSE(s.header.contains("kid"));
      // Compared as parsed JSON, so the order of members does not matter. The mailto: prefix is
      // added to the plain address in the settings.
      EXPECT_EQ(
          nlohmann::json::parse(s.payload),
          nlohmann::json::parse(R"({"termsOfServiceAgreed":true,"contact":["mailto:admin@example.com"]})"));
    } else {
      // The account URL comes from the Location header of the newAccount reply.
      EXPECT_EQ(s.header["kid"], "https://ca.test/acct/7") << posts[i].url;
      EXPECT_FALSE(s.header.contains("jwk"));
    }
  }
  // Reads are POST-as-GET; the challenge is answered with {}.
  EXPECT_EQ(Decode(*LastPostTo("https://ca.test/authz/1")).payload, "");
  EXPECT_EQ(Decode(*LastPostTo("https://ca.test/order/1")).payload, "");
  EXPECT_EQ(Decode(*LastPostTo("https://ca.test/chall/alpn")).payload, "{}");
  EXPECT_EQ(nlohmann::json::parse(Decode(*LastPostTo("https://ca.test/order")).payload),
            nlohmann::json::parse(R"({"identifiers":[{"type":"dns","value":"example.com"}]})"));
  // The request is sent as base64url of the DER form, without PEM lines.
  auto csr = Base64UrlDecode(
      nlohmann::json::parse(Decode(*LastPostTo("https://ca.test/order/1/finalize")).payload)["csr"]
          .get<std::string>());
  ASSERT_TRUE(csr.ok());
  // The CSR of today's rules (CN=name, the certificate key, signed by it), and the name
  // as its one subjectAltName.
  const auto* p = reinterpret_cast<const unsigned char*>(csr->data());
  // d2i_X509_REQ moves the pointer past what it has read, so it gets a pointer of its own. The
  // request is freed by hand at the end of these checks.
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(csr->size()));
  ASSERT_NE(req, nullptr);
  // Verifying with key_ proves two things at once: the request was signed, and by the key that the
  // certificate is for.
  EXPECT_EQ(X509_REQ_verify(req, key_.get()), 1);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(req), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, kName);
  // This returns a new stack that the caller owns, hence the sk_X509_EXTENSION_pop_free below.
  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  ASSERT_EQ(sk_X509_EXTENSION_num(exts), 1);
  auto* alt = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(alt, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(alt), 1);
  GENERAL_NAME* dns = sk_GENERAL_NAME_value(alt, 0);
  // The type is settled before d.dNSName is read, because d is a union.
  ASSERT_EQ(dns->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns->d.dNSName))), kName);
  GENERAL_NAMES_free(alt);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_free(req);
  const HttpRequest* download = LastPostTo("https://ca.test/cert/1");
  // Header fields are stored as whole "Name: value" lines, so the search is for the full text.
  EXPECT_NE(std::find(download->headers.begin(), download->headers.end(),
                      "Accept: application/pem-certificate-chain"),
            download->headers.end());
  // One byte more than the limit is allowed in, so that a body of exactly the limit can be told
  // from one that is too long.
  EXPECT_EQ(download->maxBodyBytes, kMaxCertificateBytes + 1);
}

TEST_F(Rfc8555, ValidationCertificateCarriesTheKeyAuthorizationDigest) {
  ASSERT_TRUE(Obtain().ok());
  ServedCertificatePtr cert;
  {
    // Takes a share of the certificate out under the lock; x below is a plain pointer that stays
    // good as long as cert does.
    std::lock_guard lock(mu_);
    ASSERT_EQ(alpnCerts_.size(), 1u);
    cert = alpnCerts_[0];
  }
  X509* x = cert->certs.at(0).get();
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  // Null here would mean that the extension is absent, occurs more than once or cannot be decoded.
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  GENERAL_NAME* n = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(n->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName))), kName);
  GENERAL_NAMES_free(names);
  // A certificate that verifies with its own public key was signed by the matching private key.
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1) << "self-signed";
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(x)), EVP_PKEY_EC);

  // The acmeIdentifier extension of RFC 8737, given in dotted form; the 1 tells OpenSSL not to
  // look for a name.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  // Starting at -1 searches from the first extension. The index is negative when the extension is
  // missing, and the assertion below stops before it is used.
  int at = X509_get_ext_by_OBJ(x, oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(at, 0);
  X509_EXTENSION* ext = X509_get_ext(x, at);
  // RFC 8737 requires the extension to be critical.
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  // The key authorization is the token of the tls-alpn-01 challenge, a dot and the thumbprint of
  // the account key. That key is taken from the issuer itself; the certificate key in key_ would
  // give another digest.
  std::string ka =
      std::string("tokalpn.") + *KeyThumbprint((*issuer_->Client(Deadline::Never()))->accountKey());
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(ka.data()), ka.size(), digest);
  // The digest is wrapped once more inside the extension value: 0x04 is the tag of an OCTET STRING
  // and 0x20 its length, 32 bytes, so the value has 34 bytes in all.
  Der expected{0x04, 0x20};
  expected.insert(expected.end(), digest, digest + 32);
  EXPECT_EQ(Der(ASN1_STRING_get0_data(value), ASN1_STRING_get0_data(value) + ASN1_STRING_length(value)),
            expected);
}

TEST_F(Rfc8555, ValidAuthorizationIsUsedAsItIsAndAReadyOrderFinalizedAtOnce) {
  // newOrder can return an order that is ready at once, for instance when the authority still
  // counts an earlier validation. The expected events then hold neither a read of the
  // authorization nor a filed certificate: finalize follows directly.
  On("https://ca.test/order", {Reply(201, Order("ready"), {{"Location", "https://ca.test/order/1"}})});
  On("https://ca.test/authz/1", {Reply(200, Authz("valid", "valid"))});
  // The finalize reply from SetUp says processing, so one read of the order is still needed to get
  // the certificate URL.
  On("https://ca.test/order/1", {Reply(200, Order("valid", R"(,"certificate":"https://ca.test/cert/1")"))});
  ASSERT_TRUE(Obtain().ok());
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"POST https://ca.test/acct", "POST https://ca.test/order",
                                      "POST https://ca.test/order/1/finalize", "POST https://ca.test/order/1",
                                      "POST https://ca.test/cert/1"}));
}

TEST_F(Rfc8555, ChallengeAlreadyUnderWayIsOnlyAwaited) {
  // The pending authorization already has a challenge in processing, as after an interrupted
  // attempt. Answering again is not needed, but the authority may still be about to connect, so
  // the certificate has to be filed all the same.
  On("https://ca.test/authz/1",
     {Reply(200, Authz("pending", "processing")), Reply(200, Authz("valid", "valid"))});
  ASSERT_TRUE(Obtain().ok());
  EXPECT_EQ(LastPostTo("https://ca.test/chall/alpn"), nullptr);
  EXPECT_EQ(alpn_.puts(), std::vector<std::string>{kName});
}

TEST_F(Rfc8555, AuthorizationsThatCannotOrDidNotSucceed) {
  // An empty authzReply stands for the two-step case, in which the authorization is pending at
  // first and invalid after the answer; the others fail on the first read.
  struct Case {
    const char* what;
    std::string authzReply;
    std::string expect;  // in the error text
  } cases[] = {
      {"no tls-alpn-01",
       R"({"status":"pending","identifier":{"type":"dns","value":"example.com"},"challenges":[{"type":"http-01","url":"u","token":"t"},{"type":"dns-01","url":"v","token":"t"}]})",
       "no tls-alpn-01 challenge for \"example.com\" (offered: http-01, dns-01)"},
      {"another name",
       R"({"status":"pending","identifier":{"type":"dns","value":"other.com"},"challenges":[]})",
       "is for \"other.com\""},
      {"deactivated", Authz("deactivated"), "is \"deactivated\""},
      {"invalid after the answer", "", "urn:ietf:params:acme:error:tls: no ALPN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.authzReply.empty()) {
      // The reason lies in the error of the challenge, not of the authorization, and has to reach
      // the message as type and detail: "urn:ietf:params:acme:error:tls: no ALPN".
      On("https://ca.test/authz/1",
         {Reply(200, Authz("pending")),
          Reply(
              200,
              Authz(
                  "invalid", "invalid",
                  R"(,"error":{"type":"urn:ietf:params:acme:error:tls","detail":"no ALPN","status":400})"))});
    } else {
      On("https://ca.test/authz/1", {Reply(200, c.authzReply)});
    }
    // A new issuer for each case keeps one failed attempt from affecting the next.
    auto issued = MakeIssuer().ObtainCertificate(Deadline::In(std::chrono::minutes(1)), key_, kName, nullptr);
    ASSERT_FALSE(issued.ok());
    EXPECT_NE(issued.error().text().find(c.expect), std::string::npos) << issued.error().text();
  }
  // Compares totals over all cases, so it holds whichever of them got as far as filing a
  // certificate, and a failed validation must clean up too.
  EXPECT_EQ(alpn_.AwaitRemoves().size(), alpn_.puts().size()) << "every filed certificate is removed";
}

TEST_F(Rfc8555, OrderFailuresAndAnOrderStuckInProcessing) {
  // The finalize reply itself reports the failure; the client must notice it there rather than
  // keep polling the order.
  On("https://ca.test/order/1/finalize",
     {Reply(200, Order("invalid",
                       R"(,"error":{"type":"urn:ietf:params:acme:error:badCSR","detail":"bad key"})"))});
  // Already valid, so both attempts below reach the order without a challenge.
  On("https://ca.test/authz/1", {Reply(200, Authz("valid", "valid"))});
  On("https://ca.test/order/1", {Reply(200, Order("ready"))});
  auto invalid = Obtain();
  ASSERT_FALSE(invalid.ok());
  EXPECT_NE(invalid.error().text().find("order https://ca.test/order/1 is invalid"), std::string::npos);
  EXPECT_NE(invalid.error().text().find("badCSR: bad key"), std::string::npos) << invalid.error().text();

  On("https://ca.test/order/1/finalize", {Reply(200, Order("processing"))});
  // This reply is served again and again. The polling ends because Sleeps reports the deadline as
  // exceeded once it has recorded 50 waits, not because a minute goes by.
  On("https://ca.test/order/1", {Reply(200, Order("processing"), {{"Retry-After", "2"}})});
  auto stuck = MakeIssuer().ObtainCertificate(Deadline::In(std::chrono::minutes(1)), key_, kName, nullptr);
  ASSERT_FALSE(stuck.ok());
  EXPECT_NE(stuck.error().text().find(
                "order https://ca.test/order/1 still not done when the issuance deadline passed"),
            std::string::npos)
      << stuck.error().text();
  auto waits = sleeps_.waits();
  ASSERT_FALSE(waits.empty());
  // Exactly 2000 ms: a wait asked for by the authority gets no jitter, whereas a back-off could
  // fall anywhere within a second.
  EXPECT_EQ(waits.back(), milliseconds(2000)) << "Retry-After is honoured";
}

TEST_F(Rfc8555, RetryAfterOnPolls) {
  // Back-off cases allow 1000 to 1999 ms, the first step of 1 s plus jitter below 1 s. A value of
  // 0 or a past date falls back to that as well, so a poll never turns into a tight loop. 94608000
  // s makes 94608000000 ms, which also needs more than 32 bits.
  struct Case {
    std::string retryAfter;
    milliseconds atLeast, atMost;
    bool endsAtDeadline;
  } cases[] = {
      {"5", milliseconds(5000), milliseconds(5000), false},
      {"Thu, 01 Jan 1970 00:00:10 GMT", milliseconds(1000), milliseconds(1999),
       false},  // past: the first back-off
      {"0", milliseconds(1000), milliseconds(1999), false},
      {"94608000", milliseconds(94608000000), milliseconds(94608000000),
       true},                                                   // three years: cut by the deadline
      {"soon", milliseconds(1000), milliseconds(1999), false},  // not a value: the back-off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retryAfter);
    // The header sits on the second reply, because the first read only leads to the challenge; the
    // wait under test follows the first poll after the answer.
    On("https://ca.test/authz/1",
       {Reply(200, Authz("pending")), Reply(200, Authz("pending"), {{"Retry-After", c.retryAfter}}),
        Reply(200, Authz("valid", "valid"))});
    // sleeps_ collects over all cases, so the first wait of this one is found by its index.
    std::size_t before = sleeps_.waits().size();
    auto issued = MakeIssuer().ObtainCertificate(Deadline::In(std::chrono::minutes(1)), key_, kName, nullptr);
    // Only the three-year wait is longer than the hour that Sleeps lets pass, so that case alone
    // must fail.
    EXPECT_EQ(issued.ok(), !c.endsAtDeadline) << (issued.ok() ? "" : issued.error().text());
    if (!issued.ok()) {
      EXPECT_NE(issued.error().text().find("authorization https://ca.test/authz/1 still not done"),
                std::string::npos);
    }
    auto waits = sleeps_.waits();
    ASSERT_GT(waits.size(), before);
    EXPECT_GE(waits[before], c.atLeast);
    EXPECT_LE(waits[before], c.atMost);
    // The order of this run has moved on; start it over for the next case.
    On("https://ca.test/order/1", {Reply(200, Order("ready")), Reply(200, Order("processing")),
                                   Reply(200, Order("valid", R"(,"certificate":"https://ca.test/cert/1")"))});
  }
}

// --- Account ----------------------------------------------------------------------

TEST_F(Rfc8555, ExternalAccountBindingIsAnHs256JwsOverTheAccountKey) {
  // The raw key bytes. The issuer takes them decoded; the base64url form belongs to the binding
  // file.
  const std::string macKey = "0123456789abcdef0123456789abcdef";
  AcmeIssuer& issuer = MakeIssuer(ExternalAccountBinding{.keyId = "kid-42", .macKey = macKey});
  // Registers the account without starting an order, so the first POST is newAccount.
  auto client = issuer.RegisteredClient(Deadline::Never());
  ASSERT_TRUE(client.ok()) << client.error().text();
  EXPECT_EQ((*client)->accountUrl(), "https://ca.test/acct/7");
  Signed account = Decode(Posts().at(0));
  auto payload = nlohmann::json::parse(account.payload);
  ASSERT_TRUE(payload.contains("externalAccountBinding"));
  const auto& eab = payload["externalAccountBinding"];
  auto header = nlohmann::json::parse(*Base64UrlDecode(eab["protected"].get<std::string>()));
  // Comparing the whole header also shows that nothing else is in it: unlike the outer request,
  // the binding has no nonce.
  EXPECT_EQ(header, nlohmann::json::parse(R"({"alg":"HS256","kid":"kid-42","url":"https://ca.test/acct"})"));
  EXPECT_EQ(nlohmann::json::parse(*Base64UrlDecode(eab["payload"].get<std::string>())), account.header["jwk"])
      << "the bound key is the account key";
  // The MAC covers the two base64url texts exactly as sent, joined by a dot. They are taken from
  // the request instead of being encoded anew, so the check does not depend on how the JSON was
  // laid out.
  std::string input = eab["protected"].get<std::string>() + "." + eab["payload"].get<std::string>();
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), macKey.data(), static_cast<int>(macKey.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  EXPECT_EQ(*Base64UrlDecode(eab["signature"].get<std::string>()),
            std::string(reinterpret_cast<const char*>(mac), len));
  EXPECT_EQ(account.outer.dump().find(macKey), std::string::npos);
}

TEST_F(Rfc8555, AccountIsFoundAgainWithTheSameKeyAndRequiredBindingIsAskedFor) {
  // 200 instead of 201 means that the authority already had an account for this key; both count as
  // success.
  On("https://ca.test/acct", {Reply(200, R"({"status":"valid"})", {{"Location", "https://ca.test/acct/7"}})});
  ASSERT_TRUE(MakeIssuer().RegisteredClient(Deadline::Never()).ok());
  std::string firstJwk = Decode(Posts().at(0)).header["jwk"].dump();
  // The second issuer shares only the cache directory with the first, so an equal public key
  // proves that the key was stored and read back.
  ASSERT_TRUE(MakeIssuer().RegisteredClient(Deadline::Never()).ok());
  EXPECT_EQ(Decode(Posts().at(1)).header["jwk"].dump(), firstJwk) << "the stored account key is used again";

  // An account can be unusable although the status code is a success: it may be deactivated, or
  // come without the URL that later requests are signed under.
  struct Case {
    HttpReply reply;
    std::string expect;
  } cases[] = {
      {Reply(200, R"({"status":"deactivated"})", {{"Location", "https://ca.test/acct/7"}}),
       "is \"deactivated\""},
      {Reply(201, R"({"status":"valid"})"), "no Location"},
      {Reply(403, R"({"type":"urn:ietf:params:acme:error:externalAccountRequired","detail":"eab please"})"),
       "externalAccountRequired: eab please"},
  };
  for (const auto& c : cases) {
    On("https://ca.test/acct", {c.reply});
    auto client = MakeIssuer().RegisteredClient(Deadline::Never());
    ASSERT_FALSE(client.ok());
    EXPECT_NE(client.error().text().find(c.expect), std::string::npos) << client.error().text();
  }
  // The directory now demands a binding and the issuer has none, so the refusal can be made before
  // anything is sent. The message names the option that supplies one.
  routes_.On(std::string("GET ") + kDirUrl,
             {Reply(200, Directory("", R"(,"externalAccountRequired":true)"))});
  // Counted beforehand, because the transport still holds the POSTs of all earlier cases.
  std::size_t posts = Posts().size();
  auto refused = MakeIssuer().RegisteredClient(Deadline::Never());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("--acme-eab"), std::string::npos);
  EXPECT_EQ(Posts().size(), posts) << "nothing sent that must fail";
}

TEST_F(Rfc8555, BytesThatAreNotUtf8NeverThrow) {
  // Uses the client directly, without an issuer, so the contact text can be chosen freely.
  CaClient ca(
      testing::EcKey("P-256"),
      CaClientSettings{.directoryUrl = kDirUrl, .transport = &transport_, .sleep = sleeps_.AsSleeper()});
  // The byte 0xff never occurs in UTF-8, and the JSON library throws by default when it has to
  // write such text. It is replaced by U+FFFD, the bytes ef bf bd in the expected value.
  auto account = ca.NewAccount(Deadline::Never(), {.contacts = {"mailto:\xff@example.com"}});
  ASSERT_TRUE(account.ok()) << account.error().text();
  EXPECT_EQ(nlohmann::json::parse(Decode(Posts().back()).payload)["contact"][0],
            "mailto:\xef\xbf\xbd@example.com");
  // The request holds only a pointer to the binding, so it needs a variable that lives through the
  // call.
  ExternalAccountBinding eab{.keyId = "kid-\xff", .macKey = "k"};
  EXPECT_TRUE(ca.NewAccount(Deadline::Never(), {.eab = &eab}).ok())
      << "the key identifier travels in base64url";
}

TEST_F(Rfc8555, BadNonceIsRepeatedWithAFreshNonce) {
  // A refusal for a bad nonce carries a usable nonce of its own, so the client can repeat the
  // request without asking newNonce again.
  On("https://ca.test/acct",
     {Reply(400, R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"stale"})"),
      Reply(201, R"({"status":"valid"})", {{"Location", "https://ca.test/acct/7"}})});
  ASSERT_TRUE(MakeIssuer().RegisteredClient(Deadline::Never()).ok());
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(Decode(posts[0]).header["nonce"], "head-nonce");
  // On numbered the two replies last: SetUp used up 1 to 10, these got 11 and 12, so nonces_ is 12
  // and the refusal carried n-11.
  EXPECT_EQ(Decode(posts[1]).header["nonce"], "n-" + std::to_string(nonces_ - 1))
      << "the refusal's own nonce";
}

// --- Problem documents ----------------------------------------------------------------

TEST(Problem, DocumentsOfAnyShapeBecomeOneLine) {
  // Every text in expect has to occur in the one-line message. Each subproblem is added after a
  // semicolon with its type, identifier and detail; one without a type is called "problem". In a
  // body that is not JSON each control character becomes a space, so \r\n gives two. With no body
  // the reason phrase is used.
  struct Case {
    HttpReply reply;
    std::vector<std::string> expect;
  } cases[] = {
      {Reply(
           400,
           R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"Some identifiers were rejected",)"
           R"("status":400,"subproblems":[{"type":"urn:ietf:params:acme:error:caa","detail":"CAA forbids",)"
           R"("identifier":{"type":"dns","value":"a.example.com"}},{"type":"urn:ietf:params:acme:error:dns",)"
           R"("detail":"NXDOMAIN","identifier":{"type":"dns","value":"b.example.com"}}]})"),
       {"certificate authority error 400 urn:ietf:params:acme:error:rejectedIdentifier: Some identifiers "
        "were rejected",
        "; urn:ietf:params:acme:error:caa for dns a.example.com: CAA forbids",
        "; urn:ietf:params:acme:error:dns for dns b.example.com: NXDOMAIN"}},
      // Subproblems of another shape are passed over; the rest counts.
      {Reply(400, R"({"type":"t","detail":"d","subproblems":[1,"x",{"type":5},{"detail":"kept"}]})"),
       {"error 400 t: d; problem: kept"}},
      {Reply(400, R"({"type":"t","detail":"d","subproblems":{"a":1}})"), {"error 400 t: d"}},
      // A member of the wrong type: the body as the detail.
      {Reply(500, R"({"type":7,"detail":"x"})"), {R"(error 500: {"type":7,"detail":"x"})"}},
      {Reply(502, "<html>\r\nbad gateway\x01</html>"), {"error 502: <html>  bad gateway </html>"}},
      {Reply(503), {"error 503: 503 Service Unavailable"}},
  };
  for (const auto& c : cases) {
    std::string text = MakeCaError(ReadCaError(c.reply)).text();
    for (const auto& e : c.expect) EXPECT_NE(text.find(e), std::string::npos) << text << "\n  lacks " << e;
  }
  std::string huge = Reply(500, std::string(100000, 'x')).body;
  std::string text = MakeCaError(ReadCaError(Reply(500, huge))).text();
  // A body of 100000 characters must not flood the log: it is shortened and ends in dots.
  EXPECT_LT(text.size(), 600u);
  EXPECT_TRUE(text.ends_with("..."));
  std::string many = R"({"type":"t","subproblems":[)";
  // The comma goes before each entry but the first. Ten of the 50 problems are written out, and
  // the remaining 40 are only counted.
  for (int i = 0; i < 50; ++i) many += std::string(i ? "," : "") + R"({"type":"s","detail":"d"})";
  EXPECT_NE(MakeCaError(ReadCaError(Reply(400, many + "]}"))).text().find("and 40 more problems"),
            std::string::npos);
}

TEST(Problem, RateLimitedAndUnavailableWithRetryAfterAskTheManagerToWait) {
  // Only 429 and 503 with a Retry-After give a wait; the same header on a 500 does not, nor does a
  // 429 without it. A date in the past gives a wait of 0 rather than none. 315360000 s is held to
  // 30 days, 2592000 s.
  struct Case {
    HttpReply reply;
    std::optional<int> waitSeconds;  // nullopt: no IssueRetryAfter
  } cases[] = {
      {Reply(429, R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"too many"})",
             {{"Retry-After", "3600"}}),
       3600},
      {Reply(503, "", {{"Retry-After", "120"}}), 120},
      {Reply(503, "", {{"Retry-After", "Thu, 01 Jan 1970 00:00:10 GMT"}}), 0},
      {Reply(429, R"({"type":"urn:ietf:params:acme:error:rateLimited"})", {{"Retry-After", "315360000"}}),
       30 * 24 * 3600},  // ten years: held to a month
      {Reply(429, R"({"type":"urn:ietf:params:acme:error:rateLimited"})"), std::nullopt},
      {Reply(503), std::nullopt},
      {Reply(500, "", {{"Retry-After", "60"}}), std::nullopt},
  };
  for (const auto& c : cases) {
    // The error takes the time itself, somewhere between before and after, so the result is
    // checked against both ends instead of one exact value.
    auto before = std::chrono::system_clock::now();
    Error err = MakeCaError(ReadCaError(c.reply));
    const IssueRetryAfter* wait = err.detail<IssueRetryAfter>();
    ASSERT_EQ(wait != nullptr, c.waitSeconds.has_value()) << err.text();
    if (!wait) {
      // Without a wait the detail is the plain CaError, so the caller can still see what the
      // authority said.
      EXPECT_NE(err.detail<CaError>(), nullptr);
      continue;
    }
    auto after = std::chrono::system_clock::now();
    EXPECT_GE(wait->notBefore, before + std::chrono::seconds(*c.waitSeconds));
    EXPECT_LE(wait->notBefore, after + std::chrono::seconds(*c.waitSeconds));
  }
}

TEST_F(Rfc8555, RateLimitedNewOrderEndsTheAttemptWithTheWait) {
  // The wait has to pass through all layers of the issuance and still be attached to the error
  // that ObtainCertificate returns.
  On("https://ca.test/order",
     {Reply(429, R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"5 per week"})",
            {{"Retry-After", "600"}})});
  auto issued = Obtain();
  ASSERT_FALSE(issued.ok());
  EXPECT_NE(issued.error().text().find("rateLimited: 5 per week"), std::string::npos);
  ASSERT_NE(issued.error().detail<IssueRetryAfter>(), nullptr);
  // 590 instead of 600 leaves ten seconds for the time between making the error and this check.
  EXPECT_GT(issued.error().detail<IssueRetryAfter>()->notBefore,
            std::chrono::system_clock::now() + std::chrono::seconds(590));
  EXPECT_EQ(LastPostTo("https://ca.test/order")->url, "https://ca.test/order");
  // One POST for the account and one for the order.
  EXPECT_EQ(Posts().size(), 2u) << "a rate-limited request is not repeated";
}

// --- Profiles and replaces ------------------------------------------------------------------

TEST_F(Rfc8555, ProfileIsAskedForOnlyWhenOffered) {
  // Every issuer made after this reads the new directory, so the two attempts below see the same
  // offer.
  routes_.On(std::string("GET ") + kDirUrl,
             {Reply(200, Directory("", R"(,"profiles":{"classic":"c","tlsserver":"t"})"))});
  auto missing =
      MakeIssuer(std::nullopt, "shortlived").ObtainCertificate(Deadline::Never(), key_, kName, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(
      missing.error().text().find("no certificate profile \"shortlived\" (offered: classic, tlsserver)"),
      std::string::npos)
      << missing.error().text();
  // Must stand before the next attempt, which does post an order; the recorded requests are never
  // cleared here.
  EXPECT_EQ(LastPostTo("https://ca.test/order"), nullptr);

  ASSERT_TRUE(
      MakeIssuer(std::nullopt, "tlsserver").ObtainCertificate(Deadline::Never(), key_, kName, nullptr).ok());
  EXPECT_EQ(nlohmann::json::parse(Decode(*LastPostTo("https://ca.test/order")).payload)["profile"],
            "tlsserver");

  // A directory without profiles gets its own wording, since there is no list to show.
  routes_.On(std::string("GET ") + kDirUrl, {Reply(200, Directory())});
  auto none = MakeIssuer(std::nullopt, "classic").ObtainCertificate(Deadline::Never(), key_, kName, nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().text().find("(it offers none)"), std::string::npos);
}

// A certificate with the authority key identifier and serial number of RFC 9773's example.
X509Ptr CertWithKeyIdAndSerial() {
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  // The top bit of 0x87 is set, so DER puts a zero byte in front to keep the number positive. The
  // serial is thus five bytes, 00 87 65 43 21, which is what makes the "AIdlQyE" of the expected
  // identifier.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), 0x87654321);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  PKey key = testing::EcKey("P-256");
  // The certificate takes its own reference to the key, so key may go out of scope at the end.
  X509_set_pubkey(cert, key.get());
  static const unsigned char kKeyId[] = {0x69, 0x88, 0x5B, 0x6B, 0x87, 0x46, 0x40, 0x41, 0xE1, 0xB3,
                                         0x7B, 0x84, 0x7B, 0xA0, 0xAE, 0x2C, 0xDE, 0x01, 0xC8, 0xD4};
  AUTHORITY_KEYID* aki = AUTHORITY_KEYID_new();
  // The inner string belongs to aki and is freed with it. The extension below gets an encoded
  // copy, so freeing aki right after is fine.
  aki->keyid = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(aki->keyid, kKeyId, sizeof kKeyId);
  X509_add1_ext_i2d(cert, NID_authority_key_identifier, aki, 0, 0);
  AUTHORITY_KEYID_free(aki);
  // Signed last, because the signature covers every field set above.
  X509_sign(cert, key.get(), EVP_sha256());
  return AdoptX509(cert);
}

TEST(RenewalInfo, CertificateIdOfTheRfcExample) {
  X509Ptr cert = CertWithKeyIdAndSerial();
  // The identifier is the base64url of the key identifier, a dot and the base64url of the serial
  // number's DER content, both without padding.
  auto id = CertificateId(cert.get());
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(*id, "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE");
  // No authority key identifier: no identifier.
  PKey key = testing::EcKey("P-256");
  // MakeLeaf adds no authority key identifier. The result is kept in a variable because the
  // pointer passed on belongs to it.
  Result<X509Ptr> plain = ParseCertificate(MakeLeaf(kName, key));
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(CertificateId(plain->get()).ok());
  // A null certificate is an error, not a crash.
  EXPECT_FALSE(CertificateId(nullptr).ok());
}

TEST_F(Rfc8555, RenewalNamesTheCertificateItReplacesWhenRenewalInfoIsOffered) {
  // The old certificate serves only to derive the identifier; it need not match the name or key
  // being ordered.
  X509Ptr old = CertWithKeyIdAndSerial();
  ASSERT_TRUE(Obtain(old.get()).ok());
  EXPECT_FALSE(
      nlohmann::json::parse(Decode(*LastPostTo("https://ca.test/order")).payload).contains("replaces"))
      << "no renewalInfo, no replaces";

  // Offering renewal information is what permits the replaces member, even though the window
  // itself is not asked for here.
  routes_.On(std::string("GET ") + kDirUrl,
             {Reply(200, Directory(R"(,"renewalInfo":"https://ca.test/ri/")"))});
  // The replies of SetUp were used up by the first attempt, so the order has to start at ready
  // again.
  On("https://ca.test/order/1",
     {Reply(200, Order("ready")), Reply(200, Order("valid", R"(,"certificate":"https://ca.test/cert/1")"))});
  On("https://ca.test/authz/1", {Reply(200, Authz("valid", "valid"))});
  // Without this, Obtain would go on with the issuer that was made under the directory without
  // renewalInfo.
  MakeIssuer();
  ASSERT_TRUE(Obtain(old.get()).ok());
  EXPECT_EQ(nlohmann::json::parse(Decode(*LastPostTo("https://ca.test/order")).payload)["replaces"],
            "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE");
}

TEST(RenewalInfo, Rfc3339Times) {
  using namespace std::chrono;
  // 03:04:05 UTC, which the accepted texts all name. With offset +02:00 two hours are taken off
  // 05:04:05; with -03:30 three and a half are added to 23:34:05, which crosses into the next day.
  sys_seconds base = sys_days(year(2025) / 1 / 2) + hours(3) + minutes(4) + seconds(5);
  // Letters may be in lower case and a fraction is cut off, but a zone is required, as are two
  // digits for each part and the T between date and time. 2025 is not a leap year, so 29 February
  // is refused.
  struct Case {
    const char* text;
    std::optional<sys_seconds> when;
  } cases[] = {
      {"2025-01-02T03:04:05Z", base},
      {"2025-01-02t03:04:05z", base},
      {"2025-01-02T03:04:05.123456Z", base},
      {"2025-01-02T05:04:05+02:00", base},
      {"2025-01-01T23:34:05-03:30", base},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-01-02T24:00:00Z", std::nullopt},
      {"2025-01-02T03:04:05", std::nullopt},
      {"2025-01-02 03:04:05Z", std::nullopt},
      {"2025-01-02T03:04:05.Z", std::nullopt},
      {"2025-01-02T03:04:05Zjunk", std::nullopt},
      {"2025-1-02T03:04:05Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRfc3339(c.text), c.when) << c.text;
}

TEST(RenewalInfo, WindowAndRecheckFromTheReply) {
  using namespace std::chrono;
  // Passed in as a parameter, so the recheck times below can be compared exactly.
  auto now = system_clock::now();
  auto window = DecodeRenewalInfo(
      Reply(200,
            R"({"suggestedWindow":{"start":"2025-01-02T00:00:00Z","end":"2025-01-03T00:00:00Z"},)"
            R"("explanationURL":"https://ca.test/why"})",
            {{"Retry-After", "21600"}}),
      now);
  ASSERT_TRUE(window.ok()) << window.error().text();
  EXPECT_EQ(window->start, sys_days(year(2025) / 1 / 2));
  EXPECT_EQ(window->end, sys_days(year(2025) / 1 / 3));
  EXPECT_EQ(window->explanationUrl, "https://ca.test/why");
  // 21600 s is six hours, which is also the value used without a header; the 60 s case below tells
  // the two apart.
  EXPECT_EQ(window->recheckAt, now + hours(6));

  const std::string good =
      R"({"suggestedWindow":{"start":"2025-01-02T00:00:00Z","end":"2025-01-03T00:00:00Z"}})";
  // Six hours apply when the header is missing or unreadable, a past date means at once, and a
  // very long wait is held to 30 days.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    system_clock::duration recheck;
  } rechecks[] = {
      {{}, hours(6)},
      {{{"Retry-After", "60"}}, seconds(60)},
      {{{"Retry-After", "Thu, 01 Jan 1970 00:00:10 GMT"}}, seconds(0)},
      {{{"Retry-After", "3153600000"}}, hours(24 * 30)},
      {{{"Retry-After", "later"}}, hours(6)},
  };
  for (const auto& c : rechecks) {
    auto w = DecodeRenewalInfo(Reply(200, good, c.headers), now);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->recheckAt, now + c.recheck);
  }
  // A window needs both ends, as readable times and with the end not before the start; the third
  // text has them swapped. A bad window fails as a whole, so no half-filled result comes back.
  for (const char* bad :
       {R"({})", R"({"suggestedWindow":{"start":"2025-01-02T00:00:00Z"}})",
        R"({"suggestedWindow":{"start":"2025-01-03T00:00:00Z","end":"2025-01-02T00:00:00Z"}})",
        R"({"suggestedWindow":{"start":"yesterday","end":"2025-01-02T00:00:00Z"}})",
        R"({"suggestedWindow":[]})", R"({"suggestedWindow":{"start":1,"end":2}})", "[]", "x"}) {
    auto w = DecodeRenewalInfo(Reply(200, bad), now);
    ASSERT_FALSE(w.ok()) << bad;
    EXPECT_NE(w.error().text().find("renewal information"), std::string::npos) << w.error().text();
  }
  // Trailing spaces leave the JSON valid, so only the size can be the reason for the refusal.
  EXPECT_FALSE(DecodeRenewalInfo(Reply(200, good + std::string(kMaxJsonReplyBytes, ' ')), now).ok());
}

TEST_F(Rfc8555, SuggestedRenewalAsksRenewalInfoOnlyWhenOffered) {
  X509Ptr cert = CertWithKeyIdAndSerial();
  // Not being offered renewal information is an ordinary answer: the call succeeds and holds no
  // window.
  auto none = MakeIssuer().SuggestedRenewal(Deadline::Never(), cert.get());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(transport_.Log(), std::vector<std::string>{std::string("GET ") + kDirUrl})
      << "no account is made for it";

  routes_.On(std::string("GET ") + kDirUrl,
             {Reply(200, Directory(R"(,"renewalInfo":"https://ca.test/ri")"))});
  // The identifier is appended to the renewalInfo URL after a slash. The three replies are used up
  // by three calls in turn: a window, an unknown certificate and a server failure.
  routes_.On(
      "GET https://ca.test/ri/aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE",
      {Reply(200, R"({"suggestedWindow":{"start":"2025-01-02T00:00:00Z","end":"2025-01-03T00:00:00Z"}})",
             {{"Retry-After", "100"}}),
       Reply(404, R"({"type":"urn:ietf:params:acme:error:malformed"})"), Reply(500, "{}")});
  // The same issuer makes all the calls that follow.
  AcmeIssuer& issuer = MakeIssuer();
  auto window = issuer.SuggestedRenewal(Deadline::Never(), cert.get());
  ASSERT_TRUE(window.ok()) << window.error().text();
  ASSERT_TRUE(window->has_value());
  EXPECT_EQ((*window)->start, std::chrono::sys_days(std::chrono::year(2025) / 1 / 2));
  auto unknown = issuer.SuggestedRenewal(Deadline::Never(), cert.get());
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->has_value()) << "404: the authority does not know it";
  // A 500 says nothing about the certificate, so it is an error, unlike the 404 before it.
  EXPECT_FALSE(issuer.SuggestedRenewal(Deadline::Never(), cert.get()).ok());

  // CertificateId refuses this certificate, but here that only means that there is no suggestion
  // to give.
  Result<X509Ptr> plain = ParseCertificate(MakeLeaf(kName, key_));
  auto noId = issuer.SuggestedRenewal(Deadline::Never(), plain->get());
  ASSERT_TRUE(noId.ok());
  EXPECT_FALSE(noId->has_value());
}

// --- Limits and certificates that do not fit ------------------------------------------

TEST_F(Rfc8555, RepliesOverTheLimitsAndChainsThatDoNotFit) {
  // The right name with the wrong key, so the key check alone can reject it.
  Der stray = MakeLeaf(kName, testing::EcKey("P-256"));
  // Seven copies of a good certificate: each block is sound, and only the number is too high.
  std::string seven;
  for (int i = 0; i < 7; ++i) seven += EncodePemBlock("CERTIFICATE", chain_[0]);
  std::string broken = Pem(chain_);
  // Ten characters before the END line is inside the base64 text, so the marker lines stay whole
  // and only the content is spoiled.
  broken.insert(broken.find("-----END CERTIFICATE-----") - 10, "!!");
  // The cases go from outside to inside: size, kind and number of blocks, their encoding, and last
  // whether a readable leaf has the requested key and name.
  struct Case {
    const char* what;
    std::string certBody;
    std::string expect;
  } cases[] = {
      {"over 1 MiB", std::string(kMaxCertificateBytes + 10, 'A'), "certificate too big"},
      {"key block", Pem(chain_) + EncodePemBlock("EC PRIVATE KEY", Der{1, 2}), "\"EC PRIVATE KEY\" block"},
      {"too long", seven, "certificate chain too long"},
      {"malformed block", broken, "malformed PEM block"},
      {"no PEM", "hello", "no PEM certificate"},
      {"other key", Pem({stray}), "key"},
      {"other name", Pem({MakeLeaf("other.com", key_)}), "not valid for \"example.com\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    On("https://ca.test/cert/1", {Reply(200, c.certBody)});
    // Each attempt uses up the ready reply, so the order is set back for every case.
    On("https://ca.test/order/1", {Reply(200, Order("ready")),
                                   Reply(200, Order("valid", R"(,"certificate":"https://ca.test/cert/1")"))});
    auto issued = MakeIssuer().ObtainCertificate(Deadline::Never(), key_, kName, nullptr);
    ASSERT_FALSE(issued.ok());
    EXPECT_NE(issued.error().text().find(c.expect), std::string::npos) << issued.error().text();
  }
  // Padded with spaces after a complete order, so without the limit this reply would be accepted.
  On("https://ca.test/order", {Reply(201, Order("pending") + std::string(kMaxJsonReplyBytes, ' '),
                                     {{"Location", "https://ca.test/order/1"}})});
  auto big = MakeIssuer().ObtainCertificate(Deadline::Never(), key_, kName, nullptr);
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().text().find("order response larger than 1 MiB"), std::string::npos)
      << big.error().text();
  // Again one byte over the limit, so that an oversized reply is noticed without being read to its
  // end.
  EXPECT_EQ(LastPostTo("https://ca.test/order")->maxBodyBytes, kMaxJsonReplyBytes + 1);
}

// --- The binding file -----------------------------------------------------------------

TEST(BindingFile, TwoLinesOwnerOnly) {
  TempDir dir;
  const std::string path = dir.path() + "/eab";
  // The first three forms are accepted: plain lines, CRLF with a blank line at the end, and
  // leading spaces with a padded key. The key lines that are refused use + and /, which base64url
  // does not have, or hold nothing but padding. A space inside the key identifier is refused, one
  // in front of it is not.
  struct Case {
    std::string content;
    mode_t mode;
    std::optional<std::pair<std::string, std::string>> expect;  // key id, decoded key
    std::string error;
  } cases[] = {
      {"kid-1\nc2VjcmV0LWtleQ\n", 0600, std::pair<std::string, std::string>{"kid-1", "secret-key"}, ""},
      {"kid-1\r\nc2VjcmV0LWtleQ\r\n\n", 0400, std::pair<std::string, std::string>{"kid-1", "secret-key"}, ""},
      {"  kid-1\nc2VjcmV0LWtleQ==", 0600, std::pair<std::string, std::string>{"kid-1", "secret-key"}, ""},
      {"kid-1\nc2VjcmV0LWtleQ\n", 0640, std::nullopt, "open to group or others"},
      {"kid-1\nc2VjcmV0LWtleQ\n", 0604, std::nullopt, "open to group or others"},
      {"kid-1\n", 0600, std::nullopt, "does not hold two lines"},
      {"kid-1\nc2VjcmV0LWtleQ\nextra\n", 0600, std::nullopt, "does not hold two lines"},
      {"kid 1\nc2VjcmV0LWtleQ\n", 0600, std::nullopt, "key identifier"},
      {"\nc2VjcmV0LWtleQ\n", 0600, std::nullopt, "key identifier"},
      {"kid-1\nc2VjcmV0+2V5/Q\n", 0600, std::nullopt, "not base64url"},
      {"kid-1\n=\n", 0600, std::nullopt, "not base64url"},
      {std::string(5000, 'k'), 0600, std::nullopt, "larger than 4 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 40));
    dir.Write("eab", c.content);
    // Set after each write, so the file has the mode of this case whatever the previous one left.
    // A single read bit for group or others is enough for a refusal.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto eab = ReadExternalAccountBinding(path);
    ASSERT_EQ(eab.ok(), c.expect.has_value()) << (eab.ok() ? "" : eab.error().text());
    if (eab.ok()) {
      EXPECT_EQ(eab->keyId, c.expect->first);
      EXPECT_EQ(eab->macKey, c.expect->second);
    } else {
      EXPECT_NE(eab.error().text().find(c.error), std::string::npos) << eab.error().text();
      // The readable keys and the malformed one with + and / begin with these characters, so a
      // message quoting either would be caught.
      EXPECT_EQ(eab.error().text().find("c2VjcmV0"), std::string::npos) << "the key never in the text";
    }
  }
  auto missing = ReadExternalAccountBinding(dir.path() + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("No such file"), std::string::npos);
  // Opening a directory for reading can succeed, so the kind of file has to be checked separately.
  EXPECT_NE(ReadExternalAccountBinding(dir.path()).error().text().find("not a regular file"),
            std::string::npos);
}

}  // namespace
}  // namespace tolvex
