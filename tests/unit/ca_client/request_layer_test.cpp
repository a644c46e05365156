/*
 * Drives CaClient over a fake transport and a fake sleeper, so that the order, number and content
 * of requests and the length of waits can be checked without network or real delays. A signed post
 * takes a nonce from the pool or, if that is empty, from a HEAD; its reply refills the pool. A
 * badNonce reply clears the pool and leads to a wait and another post, while other statuses from
 * 400 to 599 come back as a CaError. A test sets the transport's handler before the client sends,
 * and the log runs on across the clients of one test. Link header parsing is tested apart from the
 * client.
 */
#include <gtest/gtest.h>

#include "ca_client/detail/acme_client.h"
#include "ca_client/fakes.h"
#include "ca_client/test_keys.h"

namespace tolvex {
namespace {

using std::chrono::milliseconds;
using testing::FakeSleeper;
using testing::FakeTransport;
using testing::Reply;

constexpr const char* kDirUrl = "https://ca.test/directory";
constexpr const char* kDirectory =
    R"({"new-reg":"https://ca.test/new-reg","new-authz":"https://ca.test/new-authz",)"
    R"("new-cert":"https://ca.test/new-cert","revoke-cert":"https://ca.test/revoke",)"
    R"("meta":{"terms-of-service":"https://ca.test/terms","website":"https://ca.test",)"
    R"("caa-identities":["ca.test"]}})";

class RequestLayer : public ::testing::Test {
 protected:
  // Replaces the client, so a reference from an earlier call dangles. The new one starts with no
  // directory and an empty pool, but shares the transport and its log with the one before. Without
  // a key it gets a fresh P-256 key.
  CaClient& Client(PKey key = nullptr) {
    if (!key) key = testing::EcKey("P-256");
    client_ = std::make_unique<CaClient>(
        key,
        CaClientSettings{.directoryUrl = kDirUrl, .transport = &transport_, .sleep = sleeper_.AsSleeper()});
    return *client_;
  }
  // The ordered JSON type keeps members in the order of insertion, so the payload text can be
  // compared literally.
  static nlohmann::ordered_json Resource(const char* name) {
    nlohmann::ordered_json j;
    j["resource"] = name;
    return j;
  }
  std::string NonceOf(const HttpRequest& post) {
    return testing::DecodeJws(post.body).header["nonce"].get<std::string>();
  }

  // The client keeps a pointer to the transport. Members are destroyed in reverse order, so
  // client_ must stay declared after the two fakes.
  FakeTransport transport_;
  FakeSleeper sleeper_;
  std::unique_ptr<CaClient> client_;
};

TEST_F(RequestLayer, DirectoryIsReadOnceWithMembersMatchedIgnoringCase) {
  transport_.SetHandler([](const HttpRequest&) {
    return Reply(200, R"({"NEW-REG":"r","new-authz":"a","New-Authz":"wrong","new-cert":"c",)"
                      R"("Meta":{"Terms-Of-Service":"t","caa-identities":["x","y"]},"unknown":5})");
  });
  CaClient& ca = Client();
  auto dir = ca.FetchDirectory(Deadline::Never());
  ASSERT_TRUE(dir.ok()) << dir.error().text();
  EXPECT_EQ(dir->registrationUrl, "r");
  EXPECT_EQ(dir->authorizationUrl, "a");  // the exact match wins over the case-insensitive one
  EXPECT_EQ(dir->certificateUrl, "c");
  EXPECT_EQ(dir->termsUrl, "t");
  EXPECT_EQ(dir->caaIdentities, (std::vector<std::string>{"x", "y"}));
  // The second fetch is answered from the directory already read, so the log still holds a single
  // GET.
  ASSERT_TRUE(ca.FetchDirectory(Deadline::Never()).ok());
  EXPECT_EQ(transport_.Log(), (std::vector<std::string>{std::string("GET ") + kDirUrl}));
}

// Each body fails in another way: a good directory under status 201, an array, broken JSON and a
// member that is not a string. The same client must then ask again and succeed, so a failure may
// not be stored as the directory.
TEST_F(RequestLayer, FailedDirectoryFetchIsNotKept) {
  struct Case {
    HttpReply reply;
  } cases[] = {{Reply(201, kDirectory)},
               {Reply(200, "[1,2]")},
               {Reply(200, "{bad")},
               {Reply(200, R"({"new-reg":7})")}};
  for (auto& c : cases) {
    transport_.SetHandler([&](const HttpRequest&) { return c.reply; });
    CaClient& ca = Client();
    EXPECT_FALSE(ca.FetchDirectory(Deadline::Never()).ok());
    transport_.SetHandler([](const HttpRequest&) { return Reply(200, kDirectory); });
    auto dir = ca.FetchDirectory(Deadline::Never());
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(dir->registrationUrl, "https://ca.test/new-reg");
  }
  // Four cases with two GETs each.
  EXPECT_EQ(transport_.requests().size(), 8u);
}

TEST_F(RequestLayer, DirectoryErrorCarriesTheCaError) {
  transport_.SetHandler([](const HttpRequest&) { return Reply(201, kDirectory); });
  auto dir = Client().FetchDirectory(Deadline::Never());
  ASSERT_FALSE(dir.ok());
  ASSERT_NE(dir.error().detail<CaError>(), nullptr);
  // For the directory even a 201 is an error and its status is reported, whereas SignedPost hands
  // a 201 back as a success.
  EXPECT_EQ(dir.error().detail<CaError>()->status, 201);
}

TEST_F(RequestLayer, FirstSignedPostUsesTheDirectoryNonce) {
  transport_.SetHandler([](const HttpRequest& r) {
    if (r.method == "GET") return Reply(200, kDirectory, {{"Replay-Nonce", "dir-nonce"}});
    return Reply(201, "{}", {{"Replay-Nonce", "post-nonce"}});
  });
  CaClient& ca = Client();
  ASSERT_TRUE(ca.FetchDirectory(Deadline::Never()).ok());
  ASSERT_TRUE(ca.SignedPost(Deadline::Never(), "https://ca.test/new-reg", Resource("new-reg")).ok());
  ASSERT_TRUE(ca.SignedPost(Deadline::Never(), "https://ca.test/new-authz", Resource("new-authz")).ok());
  auto reqs = transport_.requests();
  // No HEAD appears: the directory reply supplies the nonce of the first post, and the reply to
  // that post supplies the nonce of the second.
  ASSERT_EQ(transport_.Log(),
            (std::vector<std::string>{std::string("GET ") + kDirUrl, "POST https://ca.test/new-reg",
                                      "POST https://ca.test/new-authz"}));
  EXPECT_EQ(NonceOf(reqs[1]), "dir-nonce");
  EXPECT_EQ(NonceOf(reqs[2]), "post-nonce");
  EXPECT_EQ(reqs[1].headers, (std::vector<std::string>{"Content-Type: application/jose+json"}));
  EXPECT_EQ(testing::DecodeJws(reqs[1].body).payloadText, R"({"resource":"new-reg"})");
}

// A HEAD reply is used for its nonce whatever its status, so 405 with a nonce serves as well as
// 200. Without a nonce the post fails: 404 gives a CaError, 204 an error that carries none.
TEST_F(RequestLayer, EmptyPoolAsksWithHeadToThePostsOwnUrl) {
  struct Case {
    int headStatus;
    bool headHasNonce;
    bool ok;
    int errorStatus;  // of the CaError, 0 for none
  } cases[] = {{200, true, true, 0}, {405, true, true, 0}, {204, false, false, 0}, {404, false, false, 404}};
  for (const auto& c : cases) {
    transport_.SetHandler([&](const HttpRequest& r) {
      if (r.method == "GET") return Reply(200, kDirectory);  // no nonce
      if (r.method == "HEAD") {
        if (c.headHasNonce) return Reply(c.headStatus, "", {{"Replay-Nonce", "head-nonce"}});
        return Reply(c.headStatus);
      }
      return Reply(201, "{}");
    });
    CaClient& ca = Client();
    ASSERT_TRUE(ca.FetchDirectory(Deadline::Never()).ok());
    // The log also holds the requests of earlier cases, so this count is the index of the first
    // request that SignedPost makes.
    auto before = transport_.requests().size();
    auto reply = ca.SignedPost(Deadline::Never(), "https://ca.test/new-authz", Resource("new-authz"));
    auto reqs = transport_.requests();
    ASSERT_GT(reqs.size(), before);
    EXPECT_EQ(reqs[before].method + " " + reqs[before].url, "HEAD https://ca.test/new-authz");
    EXPECT_EQ(reply.ok(), c.ok) << c.headStatus;
    if (c.ok) {
      EXPECT_EQ(NonceOf(reqs.back()), "head-nonce");
      // The reply to the POST carries no nonce here, so a count above zero could come only from
      // the HEAD.
      EXPECT_EQ(ca.PooledNonces(), 0u);  // the HEAD nonce never goes into the pool
    } else {
      EXPECT_EQ(reqs.size(), before + 1) << "nothing is posted without a nonce";
      const CaError* e = reply.error().detail<CaError>();
      EXPECT_EQ(e ? e->status : 0, c.errorStatus);
    }
  }
}

TEST_F(RequestLayer, PoolHoldsAtMostOneHundredNonces) {
  CaClient& ca = Client();
  for (int i = 0; i < 150; ++i) {
    const std::string number =
        std::to_string(i);  // named: GCC 12 -O3 warns falsely (-Wrestrict) on "n" + std::to_string(i)
    ca.AddNonce(Reply(200, "", {{"Replay-Nonce", "n" + number}}));
  }
  // Of 150 distinct nonces 100 are held; which ones are dropped is left open.
  EXPECT_EQ(ca.PooledNonces(), 100u);
  ca.AddNonce(Reply(200, "", {{"Replay-Nonce", ""}}));
  ca.AddNonce(Reply(200));
  EXPECT_EQ(ca.PooledNonces(), 100u);
  ca.ClearNonces();
  EXPECT_EQ(ca.PooledNonces(), 0u);
}

// Each source sends its own nonce: "d" with the directory, "p" with posts, "g" with other
// requests. The pool count after each step shows which sources feed it.
TEST_F(RequestLayer, OnlyDirectoryAndSignedPostRepliesFillThePool) {
  transport_.SetHandler([](const HttpRequest& r) {
    if (r.method == "GET" && r.url == kDirUrl) return Reply(200, kDirectory, {{"Replay-Nonce", "d"}});
    if (r.method == "POST")
      return Reply(400, R"({"type":"urn:acme:error:malformed"})", {{"Replay-Nonce", "p"}});
    return Reply(200, "", {{"Replay-Nonce", "g"}});
  });
  CaClient& ca = Client();
  ASSERT_TRUE(ca.FetchDirectory(Deadline::Never()).ok());
  EXPECT_EQ(ca.PooledNonces(), 1u);
  // Both replies offer "g", yet the count stays at one.
  ASSERT_TRUE(ca.Get(Deadline::Never(), "https://ca.test/authz/1").ok());
  ASSERT_TRUE(ca.Head(Deadline::Never(), "https://ca.test/x").ok());
  EXPECT_EQ(ca.PooledNonces(), 1u);
  EXPECT_FALSE(ca.SignedPost(Deadline::Never(), "https://ca.test/new-reg", Resource("new-reg")).ok());
  EXPECT_EQ(ca.PooledNonces(), 1u);  // "d" spent, "p" from the error reply added
}

// The type must end in ":badNonce" in any letter case, whatever stands before it. The colon
// counts, so a bare "badNonce" does not match, and neither does a type with more text behind the
// word.
TEST_F(RequestLayer, BadNonceIsRecognisedByTheEndOfItsTypeAlone) {
  struct Case {
    const char* type;
    bool repeated;
  } cases[] = {{"urn:acme:error:badNonce", true},   {"urn:ietf:params:acme:error:BADNONCE", true},
               {"anything:else:badnonce", true},    {"urn:acme:error:badNonce:more", false},
               {"urn:acme:error:badNonceX", false}, {"badNonce", false},
               {"urn:acme:error:malformed", false}};
  for (const auto& c : cases) {
    int posts = 0;
    transport_.SetHandler([&](const HttpRequest& r) {
      if (r.method == "HEAD") return Reply(200, "", {{"Replay-Nonce", "h"}});
      // Only the first POST of a case is refused; a repeated one gets 201 and ends the loop.
      if (++posts == 1)
        return Reply(400, std::string(R"({"type":")") + c.type + R"(","detail":"x"})",
                     {{"Replay-Nonce", "fresh"}});
      return Reply(201, "{}");
    });
    CaClient& ca = Client();
    auto reply = ca.SignedPost(Deadline::Never(), "https://ca.test/new-reg", Resource("new-reg"));
    EXPECT_EQ(reply.ok(), c.repeated) << c.type;
    EXPECT_EQ(posts, c.repeated ? 2 : 1) << c.type;
    if (c.repeated) {
      // The pool was cleared, the nonce of the badNonce reply included: a HEAD came again.
      auto log = transport_.Log();
      // Only the last four entries belong to this case, since the log grows from case to case. Had
      // "fresh" been kept, the second POST would follow the first with no HEAD between.
      EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()),
                (std::vector<std::string>{"HEAD https://ca.test/new-reg", "POST https://ca.test/new-reg",
                                          "HEAD https://ca.test/new-reg", "POST https://ca.test/new-reg"}));
    } else {
      ASSERT_NE(reply.error().detail<CaError>(), nullptr);
      EXPECT_EQ(reply.error().detail<CaError>()->type, c.type);
    }
  }
}

// A Retry-After in seconds sets the wait exactly, and a negative one counts as zero. Without the
// header the first wait lies between 2000 and 2999 ms, so the test checks a range.
TEST_F(RequestLayer, BadNonceWaitFollowsRetryAfter) {
  struct Case {
    std::optional<std::string> retryAfter;
    long long minMs, maxMs;
  } cases[] = {{"30", 30'000, 30'000}, {"0", 0, 0}, {"-1", 0, 0}, {std::nullopt, 2'000, 2'999}};
  for (const auto& c : cases) {
    // Each case has its own sleeper, so waits()[0] is the wait of this case.
    FakeSleeper sleeper;
    int posts = 0;
    transport_.SetHandler([&](const HttpRequest& r) {
      if (r.method == "HEAD") return Reply(200, "", {{"Replay-Nonce", "h"}});
      if (++posts == 1) {
        HttpReply bad = Reply(400, R"({"type":"urn:acme:error:badNonce"})");
        if (c.retryAfter) bad.headers.Add("Retry-After", *c.retryAfter);
        return bad;
      }
      return Reply(200, "{}");
    });
    CaClient ca(
        testing::EcKey("P-256"),
        CaClientSettings{.directoryUrl = kDirUrl, .transport = &transport_, .sleep = sleeper.AsSleeper()});
    ASSERT_TRUE(ca.SignedPost(Deadline::Never(), "https://ca.test/x", Resource("x")).ok());
    // The sleeper is called once even for a wait of zero.
    ASSERT_EQ(sleeper.waits().size(), 1u);
    EXPECT_GE(sleeper.waits()[0].count(), c.minMs);
    EXPECT_LE(sleeper.waits()[0].count(), c.maxMs);
  }
}

// The deadline given never passes, so the sleeper's limit of six waits is what ends the loop.
// Posts and waits alternate: six posts are made, and the wait after the sixth brings the deadline
// error.
TEST_F(RequestLayer, BadNonceRepeatsUntilTheDeadline) {
  FakeSleeper sleeper(/*maxWaits=*/6);
  int posts = 0;
  transport_.SetHandler([&](const HttpRequest& r) {
    if (r.method == "HEAD") return Reply(200, "", {{"Replay-Nonce", "h"}});
    ++posts;
    return Reply(400, R"({"type":"urn:acme:error:badNonce"})");
  });
  CaClient ca(
      testing::EcKey("P-256"),
      CaClientSettings{.directoryUrl = kDirUrl, .transport = &transport_, .sleep = sleeper.AsSleeper()});
  auto reply = ca.SignedPost(Deadline::Never(), "https://ca.test/x", Resource("x"));
  EXPECT_EQ(reply.error(), Deadline::errDeadlineExceeded());
  EXPECT_EQ(posts, 6);
  auto waits = sleeper.waits();
  // The fourth and the sixth wait are both exactly ten seconds, so the delay stops growing and has
  // no random part there.
  EXPECT_EQ(waits[3], milliseconds(10'000));
  EXPECT_EQ(waits[5], milliseconds(10'000));
}

// The cases sit on both edges: 399 and 600 are handed back as replies, 400 and 599 become errors.
// A caller of SignedPost must therefore check the status itself, even for a redirect.
TEST_F(RequestLayer, StatusesOutsideFourHundredToFiveNinetyNineGoBackUnjudged) {
  struct Case {
    int status;
    bool ok;
  } cases[] = {{200, true}, {302, true}, {399, true}, {400, false}, {599, false}, {600, true}};
  for (const auto& c : cases) {
    transport_.SetHandler([&](const HttpRequest& r) {
      if (r.method == "HEAD") return Reply(200, "", {{"Replay-Nonce", "h"}});
      return Reply(c.status, "body");
    });
    auto reply = Client().SignedPost(Deadline::Never(), "https://ca.test/x", Resource("x"));
    EXPECT_EQ(reply.ok(), c.ok) << c.status;
    if (reply.ok()) {
      EXPECT_EQ(reply->status, c.status);
    }
  }
}

// A status in the document wins over that of the reply, as 429 over 400, and member names match in
// any letter case. An empty body yields the status line as detail, and a body that is not JSON
// becomes the detail whole. One member of the wrong type, such as the status "429" in quotes,
// discards the whole document: the type stays empty although "t" was readable.
TEST_F(RequestLayer, ErrorDocuments) {
  struct Case {
    HttpReply reply;
    int status;
    const char* type;
    const char* detail;
  } cases[] = {
      {Reply(503), 503, "", "503 Service Unavailable"},
      {Reply(400, R"({"status":429,"type":"urn:acme:error:rateLimited","detail":"slow down"})"), 429,
       "urn:acme:error:rateLimited", "slow down"},
      {Reply(400, R"({"Type":"urn:acme:error:malformed","DETAIL":"d"})"), 400, "urn:acme:error:malformed",
       "d"},
      {Reply(500, "<html>oops</html>"), 500, "", "<html>oops</html>"},
      {Reply(400, R"({"status":"429","type":"t"})"), 400, "", R"({"status":"429","type":"t"})"},
  };
  for (const auto& c : cases) {
    CaError e = ReadCaError(c.reply);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.detail, c.detail);
  }
  // The headers travel with the error, so a caller can still read the Location of a 409.
  HttpReply withHeaders = Reply(409, "{}", {{"Location", "https://ca.test/reg/1"}});
  Error err = MakeCaError(ReadCaError(withHeaders));
  ASSERT_NE(err.detail<CaError>(), nullptr);
  EXPECT_EQ(err.detail<CaError>()->headers.Get("location"), "https://ca.test/reg/1");
  EXPECT_NE(err.text().find("409"), std::string::npos);
}

// Signing needs a nonce, so the key has to be checked before one is fetched; otherwise a HEAD
// would show in the log.
TEST_F(RequestLayer, UnsupportedKeySendsNothing) {
  CaClient& ca = Client(testing::EcKey("secp256k1"));
  auto reply = ca.SignedPost(Deadline::Never(), "https://ca.test/x", Resource("x"));
  EXPECT_FALSE(reply.ok());
  EXPECT_TRUE(transport_.requests().empty());
}

TEST_F(RequestLayer, TransportFailureIsNotRepeated) {
  // The return type is spelled out because the two returns have different types, which a lambda
  // cannot deduce.
  transport_.SetHandler([](const HttpRequest& r) -> Result<HttpReply> {
    if (r.method == "HEAD") return Reply(200, "", {{"Replay-Nonce", "h"}});
    return Error("connection reset");
  });
  auto reply = Client().SignedPost(Deadline::Never(), "https://ca.test/x", Resource("x"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().text(), "connection reset");
  // One HEAD and one POST: the repeat loop is for badNonce replies, and an error of the transport
  // goes straight to the caller unchanged.
  EXPECT_EQ(transport_.requests().size(), 2u);
}

TEST_F(RequestLayer, PassedDeadlineSendsNothing) {
  transport_.SetHandler([](const HttpRequest&) { return Reply(200, kDirectory); });
  // A deadline one second in the past is noticed before the GET goes out, not after its reply.
  auto dir = Client().FetchDirectory(Deadline::In(std::chrono::seconds(-1)));
  EXPECT_EQ(dir.error(), Deadline::errDeadlineExceeded());
  EXPECT_TRUE(transport_.requests().empty());
}

TEST(LinkTargets, ParsesEachLineAsOneLink) {
  struct Case {
    std::vector<std::string> lines;
    const char* rel;
    std::vector<std::string> targets;
  } cases[] = {
      {{"<https://a/1>;rel=up", "<https://a/2>; rel=\"up\""}, "up", {"https://a/1", "https://a/2"}},
      {{"<https://a/1>;rel=UP"}, "up", {}},
      {{"<https://a/t>;rel=\"terms-of-service\"", "<https://a/1>;rel=up"},
       "terms-of-service",
       {"https://a/t"}},
      {{"<https://a/1>;title=x;  rel=up  "}, "up", {"https://a/1"}},
      {{"https://a/bare;rel=up"}, "up", {"https://a/bare"}},
      {{"<https://a/1>;rel=next"}, "up", {}},
      {{"<https://a/1>, <https://a/2>;rel=up"}, "up", {"https://a/1>, <https://a/2"}},
      {{}, "up", {}},
  };
  for (const auto& c : cases) {
    HttpHeaders h;
    // The first line goes in as "Link" and later ones as "link", so header names must match in any
    // letter case. Comparing addresses tells the first line apart even if two lines have equal
    // text.
    for (const auto& line : c.lines) h.Add(&line == &c.lines.front() ? "Link" : "link", line);
    // A well-formed link under another header name must not be picked up, also when there is no
    // Link line.
    h.Add("Other", "<https://x>;rel=up");
    // front() on an empty vector is undefined, hence the check for the case without lines.
    EXPECT_EQ(LinkTargets(h, c.rel), c.targets) << (c.lines.empty() ? "" : c.lines.front());
  }
}

}  // namespace
}  // namespace tolvex
