// ValidateChain and the host-name matcher.

#include "certificates/validate_chain.h"

#include <gtest/gtest.h>

#include "certificates/test_certs.h"

namespace tolvex {
namespace {

using std::chrono::hours;
using testing::CertSpec;
using testing::MakeCert;
using testing::NewEcKey;
using testing::NewRsaKey;
using testing::WallClock;

TEST(HostNameMatches, Rfc6125Rules) {
  struct Case {
    const char* pattern;
    const char* host;
    bool match;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"Example.COM", "eXample.com", true},
      {"example.com.", "example.com", true},
      {"example.com", "example.com.", true},
      {"example.com.", "example.com.", true},
      {"example.com", "example.com..", false},
      {"example.com", "www.example.com", false},
      {"www.example.com", "example.com", false},
      {"*.example.com", "www.example.com", true},
      {"*.example.com", "WWW.Example.Com.", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", "a.b.example.com", false},
      {"www.*.com", "www.example.com", false},
      {"w*.example.com", "www.example.com", false},
      {"*.*.com", "a.b.com", false},
      {"example.org", "example.com", false},
  };
  // The rows have no titles, so a failure is labelled with the pattern and the host.
  for (const Case& c : cases) {
    EXPECT_EQ(HostNameMatches(c.pattern, c.host), c.match) << c.pattern << " vs " << c.host;
  }
}

TEST(ValidateChain, ChecksInOrder) {
  const std::string name = "www.example.com";
  PKey key = NewEcKey();
  // Keeps the default validity (from an hour ago, for 90 days) and the self-signature, so a row
  // departs from a good certificate only in its names.
  auto shape = [&](std::vector<std::string> sans, std::string cn = "") {
    CertSpec s;
    s.dnsNames = std::move(sans);
    s.commonName = std::move(cn);
    return s;
  };
  // Both ends must move: the default start is also one hour ago and would leave a window of no
  // length. This one is 47 hours long and closed an hour ago.
  CertSpec expired = shape({name});
  expired.notBefore = WallClock::now() - hours(48);
  expired.notAfter = WallClock::now() - hours(1);
  CertSpec notYet = shape({name});
  notYet.notBefore = WallClock::now() + hours(1);
  notYet.notAfter = WallClock::now() + hours(48);
  // The IP address brings in a SAN extension that holds no DNS name. Falling back to the common
  // name thus depends on there being no DNS name, not on there being no extension.
  CertSpec ipAndCn = shape({}, name);
  ipAndCn.ipSan = true;
  Der good = MakeCert(key, shape({name}));
  // The outer DER length still counts the ten bytes cut off, so parsing runs out of data although
  // the beginning is intact.
  Der truncated(good.begin(), good.end() - 10);

  struct Case {
    const char* what;
    std::vector<Der> chain;
    PKey key;
    std::string host;
    const char* errorPart;  // empty: valid
  };
  // Most rows share one key and one good certificate and change a single input. A freshly made EC
  // key has the same type and curve as the shared one, so that row can fail only on the comparison
  // of the keys themselves.
  const Case cases[] = {
      {"valid", {good}, key, name, ""},
      {"valid with a trailing dot on the host", {good}, key, name + ".", ""},
      {"host in other letter case", {good}, key, "WWW.example.COM", ""},
      {"empty chain", {}, key, name, "no public key"},
      {"unparsable leaf", {Der{1, 2, 3}}, key, name, "no public key"},
      {"unparsable issuer", {good, truncated}, key, name, "no public key"},
      {"two certificates in one element",
       {[&] {
         // One element may hold several certificates back to back; the first of them still serves
         // as the leaf.
         Der joined = good;
         joined.insert(joined.end(), good.begin(), good.end());
         return joined;
       }()},
       key,
       name,
       ""},
      {"expired", {MakeCert(key, expired)}, key, name, "expired"},
      {"not yet valid", {MakeCert(key, notYet)}, key, name, "not valid yet"},
      {"other name", {good}, key, "mail.example.com", "not valid for"},
      {"wildcard", {MakeCert(key, shape({"*.example.com"}))}, key, name, ""},
      {"wildcard does not match two labels",
       {MakeCert(key, shape({"*.example.com"}))},
       key,
       "a.www.example.com",
       "not valid for"},
      {"certificate name with trailing dot", {MakeCert(key, shape({name + "."}))}, key, name, ""},
      {"second SAN", {MakeCert(key, shape({"other.example.com", name}))}, key, name, ""},
      {"common name when there is no SAN", {MakeCert(key, shape({}, name))}, key, name, ""},
      {"common name when the SANs hold no DNS name", {MakeCert(key, ipAndCn)}, key, name, ""},
      {"common name ignored when there are DNS SANs",
       {MakeCert(key, shape({"other.example.com"}, name))},
       key,
       name,
       "not valid for"},
      {"other EC key", {good}, NewEcKey(), name, "does not match"},
      {"RSA key for an EC certificate", {good}, NewRsaKey(), name, "type does not match"},
      {"EC key for an RSA certificate",
       {MakeCert(NewRsaKey(), shape({name}))},
       key,
       name,
       "type does not match"},
      {"other RSA key", {MakeCert(NewRsaKey(), shape({name}))}, NewRsaKey(), name, "does not match"},
      {"Ed25519 certificate",
       {MakeCert(testing::NewEd25519Key(), shape({name}))},
       key,
       name,
       "unknown public-key algorithm"},
  };
  for (const Case& c : cases) {
    Result<X509Ptr> leaf = ValidateChain(c.host, c.chain, c.key);
    if (std::string(c.errorPart).empty()) {
      EXPECT_TRUE(leaf.ok()) << c.what << ": " << (leaf.ok() ? "" : leaf.error().text());
    } else {
      // Ends the test at the first row wrongly accepted, because the next line reads the error of
      // a failed result.
      ASSERT_FALSE(leaf.ok()) << c.what;
      EXPECT_NE(leaf.error().text().find(c.errorPart), std::string::npos)
          << c.what << ": " << leaf.error().text();
    }
  }
}

// 99991231235959Z is the X.509 value for "no well-defined expiration". A signed 64-bit count of
// nanoseconds since 1970 ends in 2262, so the validity has to be kept in a coarser unit for the
// year 9999 to survive.
TEST(ValidateChain, LeafWithoutAWellDefinedEnd) {
  PKey key = NewEcKey();
  CertSpec s;
  s.dnsNames = {"example.net"};
  s.notAfterText = "99991231235959Z";
  Der der = MakeCert(key, s);
  Result<X509Ptr> leaf = ValidateChain("example.net", {der}, key);
  ASSERT_TRUE(leaf.ok()) << leaf.error().text();
  Result<CertificateValidity> validity = ValidityOf(leaf->get());
  ASSERT_TRUE(validity.ok());
  EXPECT_EQ(std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(validity->notAfter)).year(),
            std::chrono::year(9999));
}

// The accepted counterpart of the RSA rows above: the same key object makes the certificate and is
// handed in with it.
TEST(ValidateChain, RsaLeafWithMatchingKey) {
  PKey key = NewRsaKey();
  CertSpec s;
  s.dnsNames = {"example.net"};
  Result<X509Ptr> leaf = ValidateChain("example.net", {MakeCert(key, s)}, key);
  ASSERT_TRUE(leaf.ok()) << leaf.error().text();
}

// The leaf runs from an hour ago for 24 hours, so it ends 23 hours from now. Now lies inside that
// window, 30 hours ahead lies past its end, and two hours back lies before its start.
TEST(ValidateChain, JudgedAtTheGivenTime) {
  PKey key = NewEcKey();
  std::vector<Der> chain = {testing::MakeLeaf(key, "example.net", hours(24))};
  EXPECT_TRUE(ValidateChainAt("example.net", chain, key, WallClock::now()).ok());
  EXPECT_FALSE(ValidateChainAt("example.net", chain, key, WallClock::now() + hours(30)).ok());
  EXPECT_FALSE(ValidateChainAt("example.net", chain, key, WallClock::now() - hours(2)).ok());
}

}  // namespace
}  // namespace tolvex
