// Reading members of the authority's JSON documents without exceptions. Member
// names match exactly first, then without letter case; a missing or null member
// reads as empty, a member of the wrong JSON type is a decoding error.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolvex {

using json = nlohmann::json;

// The object parsed from text, or an error quoting what went wrong (never throws).
Result<json> ParseJsonObject(std::string_view text);

// Reads members of one object into fields, remembering the first type mismatch.
class JsonFields {
 public:
  explicit JsonFields(const json& object) : object_(object) {}

  // The member, or nullptr when absent or null.
  const json* Find(std::string_view name) const;

  std::string Text(std::string_view name);
  std::vector<std::string> TextList(std::string_view name);
  int Integer(std::string_view name, int fallback);
  // The member object, or an empty object when absent.
  const json& Object(std::string_view name);
  // The member array, or an empty array when absent.
  const json& Array(std::string_view name);

  // The first mismatch met so far, naming the member; empty when none.
  const Error& error() const { return error_; }
  void Fail(std::string_view what);

 private:
  const json& object_;
  Error error_;
};

}  // namespace tolvex
