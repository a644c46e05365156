#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "tolvex_server.h"

namespace tolvex {
namespace {

using Args = std::vector<std::string>;
using Pairs = std::map<std::string, std::string>;

// What a command line should come to: a record, the usage text, or a rejection.
struct Expect {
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
  e.anyCustomBindAddresses = anyCustom < 0 ? binds != kDefaultBind : anyCustom == 1;
  e.bindAddrs = std::move(binds);
  e.cacheDir = std::move(cacheDir);
  e.pairs = std::move(pairs);
  return e;
}
Expect Usage() { return Expect{.kind = Expect::kUsage}; }
Expect Rejected(std::string arg) { return Expect{.kind = Expect::kRejected, .rejected = std::move(arg)}; }

TEST(ParseCommandLine, EveryRuleAndItsConsequences) {
  struct Case {
    const char* what;
    Args args;
    Expect expect;
  };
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
        EXPECT_EQ(Pairs(server->pairs.begin(), server->pairs.end()), c.expect.pairs);
        EXPECT_EQ(server->anyCustomBindAddresses, c.expect.anyCustomBindAddresses);
        EXPECT_EQ(server->errInvalidHost.text(), "Invalid host");
        break;
      }
    }
  }
}

TEST(ParseCommandLine, TheInvalidHostErrorIsOneValue) {
  auto parsed = ParseCommandLine({"a=b"});
  const TolvexServer& server = std::get<TolvexServer>(parsed);
  Deadline d = Deadline::Never();
  EXPECT_FALSE(server.HostPolicy(d, "a"));
  EXPECT_EQ(server.HostPolicy(d, "b"), server.errInvalidHost);
  EXPECT_EQ(server.HostPolicy(d, "A"), server.errInvalidHost);  // the table itself folds no case
  EXPECT_EQ(server.HostPolicy(d, "a."), server.errInvalidHost);
  EXPECT_FALSE(server.errInvalidHost == Error("Invalid host"));
}

TEST(UsageText, ExactLayout) {
  EXPECT_EQ(kUsageText.size(), 447u);
  ASSERT_EQ(kUsageText.front(), '\n');
  ASSERT_EQ(kUsageText.back(), '\n');
  std::vector<std::string> lines;
  std::istringstream in{std::string(kUsageText)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "Usage:");
  EXPECT_EQ(lines[2], "  tolvex [OPTIONS]...");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "Options:");
  EXPECT_EQ(lines[5], "  --bind [HOST]:PORT   Change bind address (default: \":443\")");
  EXPECT_EQ(lines[6], std::string(24, ' ') + "Specify multiple times to add additional bind addresses.");
  EXPECT_EQ(lines[7], "  --cache-dir PATH     Directory for certificate cache (default: .)");
  EXPECT_EQ(lines[8], std::string(24, ' ') + "The directory will be created if it doesn't exist.");
  EXPECT_EQ(lines[9], "  DNSNAME=UPSTREAM     Listen on DNSNAME, forward connections to tcp:UPSTREAM");
  EXPECT_EQ(lines[10], "  --help               Display this message");
  for (int i : {5, 7, 9, 10}) {
    EXPECT_EQ(lines[i].substr(21, 2), "  ") << i;  // the option column fills 23 characters
    EXPECT_NE(lines[i][23], ' ') << i;             // the description begins with the 24th
  }
}

}  // namespace
}  // namespace tolvex
