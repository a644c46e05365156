/*
 * Tests how the program's arguments become a TolvexServer record, a request for usage or version,
 * or a rejection, and checks the usage text, durations and secret files that go with them.
 * ParseCommandLine returns a variant, so most tests walk a table of argument lists, pick the
 * alternative they expect and compare its fields. One table covers the basic grammar and host
 * entries, a second the values of further options, a third the exact rejection messages. The last
 * test works on real files, because CheckSecretFiles looks at their type and mode.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "command_line.h"

namespace tolvex {
namespace {

using Args = std::vector<std::string>;
using Pairs = std::map<std::string, std::string>;

// What a command line should come to: a record, the usage text, or a rejection.
struct Expect {
  // The kind decides which other fields count: rejected is read only for kRejected, and the
  // addresses, directory and pairs only for kServer.
  enum Kind { kServer, kUsage, kRejected } kind = kServer;
  std::vector<std::string> bindAddrs{":443"};
  bool anyCustomBindAddresses = false;
  std::string cacheDir = ".";
  Pairs pairs;
  std::string rejected;  // the argument named in the message
};

const std::vector<std::string> kDefaultBind{":443"};

// anyCustom: whether a --bind was taken; by default whether the list is not the default.
Expect Server(std::vector<std::string> binds, std::string cacheDir, Pairs pairs, int anyCustom = -1) {
  Expect e;
  // This must run before binds is moved from on the next line. A negative anyCustom derives the
  // flag from the list; 0 or 1 sets it outright. The row with "--bind :443" passes 1, since its
  // list equals the default and would otherwise yield false.
  e.anyCustomBindAddresses = anyCustom < 0 ? binds != kDefaultBind : anyCustom == 1;
  e.bindAddrs = std::move(binds);
  e.cacheDir = std::move(cacheDir);
  e.pairs = std::move(pairs);
  return e;
}
// The fields not named here keep their defaults, which the test does not look at for this kind.
Expect Usage() { return Expect{.kind = Expect::kUsage}; }
Expect Rejected(std::string arg) { return Expect{.kind = Expect::kRejected, .rejected = std::move(arg)}; }

// Arguments are taken from left to right, and the first one that ends the parse decides: "bad
// --help" is a rejection, while "--help bad" asks for usage. An option takes the next argument as
// its value even if that looks like an option. Any other argument needs exactly one "=" to be a
// host entry, so "--bind=:443" is a host named "--bind" and "a=b=c" is rejected.
TEST(ParseCommandLine, EveryRuleAndItsConsequences) {
  struct Case {
    const char* what;
    Args args;
    Expect expect;
  };
  // Names are lower-cased one character at a time, whatever surrounds it: two capital sigmas both
  // become U+03C3, and U+0130 becomes a plain "i" with no combining dot. Upstream text keeps its
  // case. Since the lower-cased name is the key, "x=1" followed by "X=2" leaves the single entry x
  // with upstream 2.
  const Case cases[] = {
      {"defaults", {}, Server(kDefaultBind, ".", {})},
      {"one --bind replaces the default", {"--bind", "127.0.0.1:8443"}, Server({"127.0.0.1:8443"}, ".", {})},
      {"--bind twice keeps both in order",
       {"--bind", "b:2", "--bind", "a:1"},
       Server({"b:2", "a:1"}, ".", {})},
      {"the same address twice stays twice", {"--bind", ":1", "--bind", ":1"}, Server({":1", ":1"}, ".", {})},
      {"--bind :443 counts as custom", {"--bind", ":443"}, Server(kDefaultBind, ".", {}, 1)},
      {"the value of --bind is taken whatever it is", {"--bind", "--help"}, Server({"--help"}, ".", {})},
      {"the value of --cache-dir likewise", {"--cache-dir", "--bind"}, Server(kDefaultBind, "--bind", {})},
      {"last --cache-dir wins",
       {"--cache-dir", "/a", "x=y", "--cache-dir", "b"},
       Server(kDefaultBind, "b", {{"x", "y"}})},
      {"--bind=:443 is a host entry", {"--bind=:443"}, Server(kDefaultBind, ".", {{"--bind", ":443"}})},
      {"--cache-dir=d is a host entry", {"--cache-dir=d"}, Server(kDefaultBind, ".", {{"--cache-dir", "d"}})},
      {"name lower-cased, upstream kept",
       {"Example.COM=Up.Example:80"},
       Server(kDefaultBind, ".", {{"example.com", "Up.Example:80"}})},
      {"non-ASCII letters lower-cased",
       {"\xC3\x84\xC3\x96\xC3\x9C.Test=x"},  // ÄÖÜ.Test
       Server(kDefaultBind, ".", {{"\xC3\xA4\xC3\xB6\xC3\xBC.test", "x"}})},
      {"capital sigma takes the simple mapping, never final sigma",
       {"\xCE\xA3\xCE\xA3=x"},
       Server(kDefaultBind, ".", {{"\xCF\x83\xCF\x83", "x"}})},
      {"Kelvin sign becomes k", {"\xE2\x84\xAA.test=x"}, Server(kDefaultBind, ".", {{"k.test", "x"}})},
      {"capital sharp s", {"\xE1\xBA\x9E=x"}, Server(kDefaultBind, ".", {{"\xC3\x9F", "x"}})},
      {"dotted capital I is one character", {"\xC4\xB0=x"}, Server(kDefaultBind, ".", {{"i", "x"}})},
      {"Cyrillic", {"\xD0\x94\xD0\x96=x"}, Server(kDefaultBind, ".", {{"\xD0\xB4\xD0\xB6", "x"}})},
      {"bytes that are not UTF-8 stay", {"A\xC3(\xFF=x"}, Server(kDefaultBind, ".", {{"a\xC3(\xFF", "x"}})},
      {"empty name", {"=x"}, Server(kDefaultBind, ".", {{"", "x"}})},
      {"empty upstream", {"x="}, Server(kDefaultBind, ".", {{"x", ""}})},
      {"just =", {"="}, Server(kDefaultBind, ".", {{"", ""}})},
      {"last entry for a name wins, across letter case",
       {"x=1", "y=0", "X=2"},
       Server(kDefaultBind, ".", {{"x", "2"}, {"y", "0"}})},
      {"options and hosts mixed",
       {"a=1", "--bind", ":1", "b=2", "--cache-dir", "c"},
       Server({":1"}, "c", {{"a", "1"}, {"b", "2"}})},
      {"two = rejected", {"a=b=c"}, Rejected("a=b=c")},
      {"empty argument rejected", {""}, Rejected("")},
      {"plain word rejected", {"example.com"}, Rejected("example.com")},
      {"-h rejected", {"-h"}, Rejected("-h")},
      {"--HELP rejected", {"--HELP"}, Rejected("--HELP")},
      {"--bind last rejected", {"a=1", "--bind"}, Rejected("--bind")},
      {"--cache-dir last rejected", {"--cache-dir"}, Rejected("--cache-dir")},
      {"--help", {"--help"}, Usage()},
      {"--help after options", {"--bind", ":1", "a=b", "--help"}, Usage()},
      {"rejected before --help", {"bad", "--help"}, Rejected("bad")},
      {"--help before rejected", {"--help", "bad"}, Usage()},
      {"first rejected argument named", {"one", "two"}, Rejected("one")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParsedCommandLine parsed = ParseCommandLine(c.args);
    switch (c.expect.kind) {
      case Expect::kUsage:
        EXPECT_TRUE(std::holds_alternative<UsageRequested>(parsed));
        break;
      case Expect::kRejected: {
        // get_if gives null when the variant holds another alternative. The assertion then leaves
        // the whole test, so the pointer is not dereferenced and later rows do not run.
        auto* rejected = std::get_if<RejectedArgument>(&parsed);
        ASSERT_NE(rejected, nullptr);
        EXPECT_EQ(rejected->argument, c.expect.rejected);
        break;
      }
      case Expect::kServer: {
        auto* server = std::get_if<TolvexServer>(&parsed);
        ASSERT_NE(server, nullptr);
        EXPECT_EQ(server->bindAddrs, c.expect.bindAddrs);
        EXPECT_EQ(server->cacheDir, c.expect.cacheDir);
        Pairs pairs;
        // The record maps names to upstream objects, so their texts are collected for comparison
        // by content. Pairs is an ordered map, which makes the order of the entries in the record
        // irrelevant.
        for (const auto& [name, upstreams] : server->pairs) pairs[name] = upstreams->text();
        EXPECT_EQ(pairs, c.expect.pairs);
        EXPECT_EQ(server->anyCustomBindAddresses, c.expect.anyCustomBindAddresses);
        EXPECT_EQ(server->errInvalidHost.text(), "Invalid host");
        break;
      }
    }
  }
}

// HostPolicy gives an empty error for a served name and the record's own errInvalidHost for
// others. Callers can therefore recognise the refusal by comparing with that member.
TEST(ParseCommandLine, TheInvalidHostErrorIsOneValue) {
  auto parsed = ParseCommandLine({"a=b"});
  const TolvexServer& server = std::get<TolvexServer>(parsed);
  Deadline d = Deadline::Never();
  EXPECT_FALSE(server.HostPolicy(d, "a"));
  EXPECT_EQ(server.HostPolicy(d, "b"), server.errInvalidHost);
  EXPECT_EQ(server.HostPolicy(d, "A"), server.errInvalidHost);  // the table itself folds no case
  EXPECT_EQ(server.HostPolicy(d, "a."), server.errInvalidHost);
  // Errors compare by identity and not by text: a new Error with the same words is not equal to
  // the one in the record.
  EXPECT_FALSE(server.errInvalidHost == Error("Invalid host"));
}

TEST(UsageText, KeepsTheOriginalLinesAndListsEveryOption) {
  const std::string& text = UsageText();
  // The text opens with a line break, so lines[0] below is empty and "Usage:" is at index 1.
  ASSERT_EQ(text.front(), '\n');
  ASSERT_EQ(text.back(), '\n');
  std::vector<std::string> lines;
  std::istringstream in{text};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // An assertion and not an expectation, because the checks below index lines directly.
  ASSERT_GE(lines.size(), 11u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "Usage:");
  EXPECT_EQ(lines[2], "  tolvex [OPTIONS]...");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "Options:");
  EXPECT_EQ(lines[5], "  --bind [HOST]:PORT   Change bind address (default: \":443\")");
  EXPECT_EQ(lines[6], std::string(24, ' ') + "Specify multiple times to add additional bind addresses.");
  EXPECT_EQ(lines[7], "  --cache-dir PATH     Directory for certificate cache (default: .)");
  EXPECT_EQ(lines[8], std::string(24, ' ') + "The directory will be created if it doesn't exist.");
  // Looks for a whole line at any position, so options may be added between the ones named here
  // without breaking the test.
  auto has = [&lines](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("  DNSNAME=UPSTREAM     Listen on DNSNAME, forward connections to tcp:UPSTREAM"));
  EXPECT_TRUE(has("  --help               Display this message"));
  // The leading line break and two spaces tie the match to the start of an option line. For an
  // option with a value the space after the name also matters: "--etcd " is not satisfied by a
  // line for "--etcd-prefix". An option without a value may end its line right after the name, so
  // no space is asked for.
  for (const OptionSpec& o : CommandLineOptions())
    EXPECT_NE(text.find("\n  " + std::string(o.name) + (o.valueName.empty() ? "" : " ")), std::string::npos)
        << o.name;
  // Every description begins at the 24th character, on its option's line or, for a long
  // option, alone on the next line; continuation lines begin one column further right.
  auto leadingSpaces = [](const std::string& line) { return line.find_first_not_of(' '); };
  // True while the last option line seen had no description of its own, so that the next line has
  // to supply it.
  bool descriptionDue = false;
  // Starts after the "Options:" heading, which is lines[4].
  for (std::size_t i = 5; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    SCOPED_TRACE(line);
    EXPECT_LE(line.size(), 80u);
    if (leadingSpaces(line) == 2) {
      EXPECT_FALSE(descriptionDue);
      // The length is tested first, as substr and the index need characters up to position 23. In
      // "  --bind [HOST]:PORT   Change" the option ends at position 19, positions 20 to 22 are
      // spaces and the "C" is at 23, so the description is on the same line.
      bool sameLine = line.size() > 23 && line.substr(21, 2) == "  " && line[23] != ' ';
      descriptionDue = !sameLine;
    } else {
      // Indexes count from zero: 23 spaces put a description at the 24th character, and 24 spaces
      // mark a continuation line.
      EXPECT_EQ(leadingSpaces(line), descriptionDue ? 23u : 24u);
      descriptionDue = false;
    }
  }
  // The last option must not be left waiting for its description either.
  EXPECT_FALSE(descriptionDue);
}

// A value of each new option and what it leaves in the record.
TEST(ParseCommandLine, OptionValues) {
  using Check = std::function<bool(const TolvexServer&)>;
  using namespace std::chrono_literals;
  struct Case {
    Args args;
    Check check;
  };
  // Each row pairs arguments with a predicate on the resulting record. The empty first row pins
  // the defaults, and later rows give one option or a set that belongs together.
  const Case cases[] = {
      {{}, [](const TolvexServer& s) {
         // 0x0301 and 0x0303 are the protocol numbers of TLS 1.0 and 1.2, so 1.3 is used only when
         // --tls-max asks for it. cacheDirGiven tells an explicit --cache-dir from the default
         // directory, which the value "." alone could not do.
         return s.acmeDirectory.empty() && s.halfCloseTimeout == 60s && !s.idleTimeout && s.drainTimeout == 30s &&
                s.proxyProtocol == 0 && s.tlsMin == 0x0301 && s.tlsMax == 0x0303 && s.metricsAddr.empty() &&
                s.etcdEndpoints.empty() && s.etcdPrefix == "tolvex/" && !s.cacheDirGiven;
       }},
      {{"--acme-directory", "https://ca.example/dir"},
       [](const TolvexServer& s) { return s.acmeDirectory == "https://ca.example/dir"; }},
      {{"--acme-directory", "http://127.0.0.1:14000/dir"},
       [](const TolvexServer& s) { return s.acmeDirectory == "http://127.0.0.1:14000/dir"; }},
      {{"--acme-directory", "http://[::1]:80/d"}, [](const TolvexServer& s) { return !s.acmeDirectory.empty(); }},
      {{"--acme-email", "admin@example.com"}, [](const TolvexServer& s) { return s.acmeEmail == "admin@example.com"; }},
      {{"--acme-email", "mailto:a@b"}, [](const TolvexServer& s) { return s.acmeEmail == "a@b"; }},
      {{"--acme-profile", "shortlived"}, [](const TolvexServer& s) { return s.acmeProfile == "shortlived"; }},
      {{"--acme-eab", "eab.txt"}, [](const TolvexServer& s) { return s.acmeEabFile == "eab.txt"; }},
      {{"--half-close-timeout", "250ms"}, [](const TolvexServer& s) { return s.halfCloseTimeout == 250ms; }},
      {{"--idle-timeout", "5m"}, [](const TolvexServer& s) { return s.idleTimeout == 5min; }},
      {{"--drain-timeout", "0"}, [](const TolvexServer& s) { return s.drainTimeout == 0s; }},
      {{"--drain-timeout", "1h"}, [](const TolvexServer& s) { return s.drainTimeout == 1h; }},
      {{"--proxy-protocol", "v2"}, [](const TolvexServer& s) { return s.proxyProtocol == 2; }},
      {{"--tls-min", "1.2", "--tls-max", "1.3"},
       [](const TolvexServer& s) { return s.tlsMin == 0x0303 && s.tlsMax == 0x0304; }},
      {{"--metrics", ":9100"}, [](const TolvexServer& s) { return s.metricsAddr == "127.0.0.1:9100"; }},
      {{"--metrics", "[::]:9100"}, [](const TolvexServer& s) { return s.metricsAddr == "[::]:9100"; }},
      {{"--etcd", "http://10.0.0.1:2379,https://e2:2379"},
       [](const TolvexServer& s) {
         // The list is split at commas and keeps its order.
         return s.etcdEndpoints == std::vector<std::string>{"http://10.0.0.1:2379", "https://e2:2379"};
       }},
      {{"--etcd", "http://e:1", "--etcd-prefix", "p/", "--etcd-cert", "c", "--etcd-key", "k", "--store-key", "s"},
       [](const TolvexServer& s) {
         // These options are accepted here because --etcd comes with them and the certificate and
         // key are both given; the rejection table below covers the incomplete sets.
         return s.etcdPrefix == "p/" && s.etcdCertFile == "c" && s.etcdKeyFile == "k" && s.storeKeyFile == "s";
       }},
      {{"--cache-dir", "d"}, [](const TolvexServer& s) { return s.cacheDirGiven && s.cacheDir == "d"; }},
      {{"--log-format", "json"}, [](const TolvexServer& s) { return s.logJson; }},
      {{"--upstream-down-time", "500ms"}, [](const TolvexServer& s) { return s.upstreamDownTime == 500ms; }},
      {{"a.test=127.0.0.1:1,127.0.0.1:2"},
       [](const TolvexServer& s) { return s.upstreamDownTime == 10s && s.pairs.at("a.test")->size() == 2; }},
      {{"--log-format", "json", "--log-format", "text"}, [](const TolvexServer& s) { return !s.logJson; }},
      {{"--bind", "--version"}, [](const TolvexServer& s) { return s.bindAddrs == Args{"--version"}; }},
  };
  for (const Case& c : cases) {
    // Rows have no description of their own, so the printed arguments identify the one that
    // failed.
    SCOPED_TRACE(testing::PrintToString(c.args));
    ParsedCommandLine parsed = ParseCommandLine(c.args);
    auto* server = std::get_if<TolvexServer>(&parsed);
    // The message is built only when the assertion fails, so std::get is not reached for a row
    // that parsed into a server.
    ASSERT_NE(server, nullptr) << std::get<RejectedArgument>(parsed).message;
    EXPECT_TRUE(c.check(*server));
  }
}

TEST(ParseCommandLine, BadValuesAreRejectedWithTheOptionNamed) {
  struct Case {
    Args args;
    std::string message;
  };
  const Case cases[] = {
      {{"--acme-directory", "http://ca.example/dir"},
       "Invalid value 'http://ca.example/dir' for --acme-directory: only https URLs are accepted (http only for a "
       "loopback host)"},
      {{"--acme-directory", "ftp://x/"}, "Invalid value 'ftp://x/' for --acme-directory: expected an http or https URL"},
      {{"--acme-directory", "https://user:pw@ca/"},
       "Invalid value 'https://user:pw@ca/' for --acme-directory: a URL must not carry a user name or password"},
      {{"--acme-directory", "example.com"}, "Invalid value 'example.com' for --acme-directory: expected an http or https URL"},
      {{"--acme-email", "nobody"}, "Invalid value 'nobody' for --acme-email: expected an e-mail address such as admin@example.com"},
      {{"--acme-email", "a b@c"}, "Invalid value 'a b@c' for --acme-email: expected an e-mail address such as admin@example.com"},
      {{"--acme-profile", ""}, "Invalid value '' for --acme-profile: expected a profile name"},
      {{"--acme-eab", ""}, "Invalid value '' for --acme-eab: expected a file path"},
      {{"--drain-timeout", "30x"}, "Invalid value '30x' for --drain-timeout: expected a duration such as 500ms, 30s, 5m or 1h"},
      {{"--drain-timeout", "-1s"}, "Invalid value '-1s' for --drain-timeout: expected a duration such as 500ms, 30s, 5m or 1h"},
      {{"--half-close-timeout", "0"}, "Invalid value '0' for --half-close-timeout: the duration must be more than 0"},
      {{"--idle-timeout", "s"}, "Invalid value 's' for --idle-timeout: expected a duration such as 500ms, 30s, 5m or 1h"},
      {{"--proxy-protocol", "v3"}, "Invalid value 'v3' for --proxy-protocol: expected v1 or v2"},
      {{"--tls-min", "1.4"}, "Invalid value '1.4' for --tls-min: expected 1.0, 1.1, 1.2 or 1.3"},
      {{"--tls-min", "1.3"}, "Option --tls-min names a version above --tls-max"},
      {{"--log-format", "JSON"}, "Invalid value 'JSON' for --log-format: expected text or json"},
      {{"--upstream-down-time", "0"}, "Invalid value '0' for --upstream-down-time: the duration must be more than 0"},
      {{"A.test=h:1,h:1"}, "Invalid upstreams for A.test: upstream 'h:1' given twice"},
      {{"--metrics", "9100"}, "Invalid value '9100' for --metrics: expected [HOST]:PORT"},
      {{"--metrics", ":0"}, "Invalid value ':0' for --metrics: expected [HOST]:PORT with a port from 1 to 65535"},
      {{"--metrics", "h:70000"}, "Invalid value 'h:70000' for --metrics: expected [HOST]:PORT with a port from 1 to 65535"},
      {{"--etcd", "http://a:1,"}, "Invalid value 'http://a:1,' for --etcd: expected an http or https URL"},
      {{"--etcd", "http://a:1", "--cache-dir", "d"}, "Options --cache-dir and --etcd cannot be used together"},
      {{"--store-key", "k"}, "Options --etcd-* and --store-key need --etcd"},
      {{"--etcd", "http://a:1", "--etcd-cert", "c"}, "Options --etcd-cert and --etcd-key go together"},
      {{"--drain-timeout"}, "Unknown argument '--drain-timeout' (try --help)"},
      {{"--version=1"}, ""},  // one "=": a host entry, not rejected
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ParsedCommandLine parsed = ParseCommandLine(c.args);
    // An empty message marks a row that must be accepted.
    if (c.message.empty()) {
      EXPECT_TRUE(std::holds_alternative<TolvexServer>(parsed));
      continue;
    }
    auto* rejected = std::get_if<RejectedArgument>(&parsed);
    ASSERT_NE(rejected, nullptr);
    EXPECT_EQ(rejected->message, c.message);
  }
  // --version ends the parse like --help does: what follows it is not examined, but a bad argument
  // before it still wins.
  EXPECT_TRUE(std::holds_alternative<VersionRequested>(ParseCommandLine({"a=b", "--version", "bad"})));
  EXPECT_TRUE(std::holds_alternative<RejectedArgument>(ParseCommandLine({"bad", "--version"})));
}

TEST(ParseDuration, Forms) {
  using namespace std::chrono_literals;
  // Zero is the one value here that needs no unit; "1" is refused below.
  EXPECT_EQ(ParseDuration("0"), 0ms);
  EXPECT_EQ(ParseDuration("90s"), 90s);
  EXPECT_EQ(ParseDuration("2h"), 2h);
  // Nine digits are accepted and the ten of "1000000000s" are not.
  EXPECT_EQ(ParseDuration("999999999ms"), 999999999ms);
  // Each text breaks the form of digits followed by one lower-case unit: a missing part, an
  // unknown unit, a space, a capital, a sign, a fraction or a second group.
  for (const char* bad : {"", "s", "1", "1d", "1 s", "1S", "+1s", "1.5s", "1000000000s", "1s1m"})
    EXPECT_EQ(ParseDuration(bad), std::nullopt) << bad;
}

// The same file is checked again as its mode changes, then other kinds of path are tried. An empty
// result means there is nothing to object to; otherwise it holds the message.
TEST(CheckSecretFiles, OwnerOnlyRegularFiles) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("tolvex-secret-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "eab";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("kid-1\nc2VjcmV0LWtleQ\n", f);  // the contents are checked too: see ExternalAccountBinding
  std::fclose(f);
  TolvexServer s;
  s.acmeEabFile = file.string();
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(CheckSecretFiles(s), std::nullopt);
  ::chmod(file.c_str(), 0640);
  // An assertion, because the next line dereferences the optional.
  ASSERT_TRUE(CheckSecretFiles(s));
  EXPECT_NE(CheckSecretFiles(s)->find("open to group or others"), std::string::npos);
  ::chmod(file.c_str(), 0604);
  // 0640 lets the group read and 0604 everyone else; either is enough for a complaint.
  EXPECT_TRUE(CheckSecretFiles(s));
  s.acmeEabFile = dir.string();
  EXPECT_NE(CheckSecretFiles(s).value_or("").find("not a regular file"), std::string::npos);
  // With the first path emptied, the complaint that follows can only come from the store key file.
  s.acmeEabFile.clear();
  s.storeKeyFile = (dir / "missing").string();
  // value_or turns a missing complaint into an empty text, so the search fails as an ordinary
  // expectation. The message has to name the option, which tells the user which of the files is
  // meant.
  EXPECT_NE(CheckSecretFiles(s).value_or("").find("--store-key"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tolvex
