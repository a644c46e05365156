/*
 * Runs the name helpers over tables of rows: lower-casing a name, splitting NAME=UPSTREAM text,
 * and telling why a pair cannot be served. The helpers are called separately, so a pair that
 * splits well may still be refused by the last one.
 */
#include "base/names.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvex {
namespace {

// Folding goes by code point, not by byte: the three bytes of the Kelvin sign become the single
// byte k. The literals break after \xFF because B and b would be read as further hex digits.
TEST(LowerCaseName, UnicodeSimpleLowerCaseMapping) {
  struct Case {
    std::string name, lower;
  } cases[] = {
      {"A.Test", "a.test"},
      {"already-lower.test", "already-lower.test"},
      {"XN--BCHER-KVA.TEST", "xn--bcher-kva.test"},  // A-labels are ASCII
      {"\xC3\x84\xC3\x96.TEST", "\xC3\xA4\xC3\xB6.test"},  // ÄÖ -> äö
      {"\xD0\x94.TEST", "\xD0\xB4.test"},                  // Cyrillic De
      {"\xE2\x84\xAA.test", "k.test"},                     // KELVIN SIGN maps to k: the length changes
      {"A\xFF" "B.test", "a\xFF" "b.test"},                // bytes that are not UTF-8 stay
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LowerCaseName(c.name), c.lower) << c.name;
}

// Empty halves still make a pair here; it is NamePairProblem that refuses an empty name or
// upstream.
TEST(ParseNamePair, ExactlyOneEqualsSignMakesAPair) {
  struct Case {
    std::string text;
    bool pair;
    std::string name, upstream;
  } cases[] = {
      {"A.Test=Up:80", true, "a.test", "Up:80"},  // the name's case is folded, the upstream's kept
      {"=x", true, "", "x"},
      {"x=", true, "x", ""},
      {"a=b=c", false, "", ""},
      {"no-equals", false, "", ""},
  };
  for (const Case& c : cases) {
    std::optional<NamePair> got = ParseNamePair(c.text);
    ASSERT_EQ(got.has_value(), c.pair) << c.text;
    if (got) {
      EXPECT_EQ(got->name, c.name);
      EXPECT_EQ(got->upstream, c.upstream);
    }
  }
}

// A numeric port runs from 1 to 65535, so 65535 passes while 0 and 65536 do not; a service name
// such as http passes too.
TEST(NamePairProblem, RefusesWhatCouldNeverBeServed) {
  struct Case {
    NamePair pair;
    std::string problem;  // a part of the text; empty for none
  } cases[] = {
      {{"a.test", "127.0.0.1:80"}, ""},
      {{"a.test", "[::1]:8080"}, ""},
      {{"a.test", "backend.internal:http"}, ""},
      {{"a.test", "up:65535"}, ""},
      {{"", "127.0.0.1:80"}, "name is empty"},
      {{"a b.test", "127.0.0.1:80"}, "space"},
      {{"a.test", ""}, "not HOST:PORT"},
      {{"a.test", "127.0.0.1"}, "not HOST:PORT"},
      {{"a.test", ":80"}, "no host"},
      {{"a.test", "[]:80"}, "no host"},
      {{"a.test", "up:0"}, "no port"},
      {{"a.test", "up:65536"}, "no port"},
      {{"a.test", "up:"}, "no port"},
      {{"a.test", "up:8_0"}, "no port"},
      {{"a.test", "up :80"}, "space"},
      {{"a.test", "up\x1b[2J:80"}, "control character"},  // not echoed into a log line
  };
  for (const Case& c : cases) {
    std::string problem = NamePairProblem(c.pair);
    // Good pairs need an exact comparison, since find("") succeeds in any text and would let every
    // problem through.
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "") << c.pair.name << "=" << c.pair.upstream;
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << c.pair.upstream << ": " << problem;
    }
  }
}

}  // namespace
}  // namespace tolvex
