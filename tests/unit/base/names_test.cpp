#include "base/names.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvex {
namespace {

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

}  // namespace
}  // namespace tolvex
