/*
 * Reads members of a JSON object without throwing. Find looks a name up, and the typed readers
 * give a default for a missing or null member and record a wrong type through Fail. Reading goes
 * on after a fault, so a caller can read all it wants and check error() once; the first fault is
 * the one kept.
 */
#include "ca_client/detail/json_fields.h"

#include <strings.h>

#include <limits>

namespace tolvex {

Result<json> ParseJsonObject(std::string_view text) {
  json parsed = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Error("invalid JSON");
  if (!parsed.is_object())
    return Error(std::string("JSON ") + parsed.type_name() + " where an object was expected");
  return parsed;
}

// The exact name wins, and the scan in any letter case runs when it is absent. An exact member
// that is null ends the search and counts as missing.
const json* JsonFields::Find(std::string_view name) const {
  if (!object_.is_object()) return nullptr;
  const json* found = nullptr;
  if (auto it = object_.find(name); it != object_.end()) {
    found = &*it;
  } else {
    for (auto it2 = object_.begin(); it2 != object_.end(); ++it2) {
      const std::string& key = it2.key();
      if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
        found = &*it2;
        break;
      }
    }
  }
  return found != nullptr && !found->is_null() ? found : nullptr;
}

void JsonFields::Fail(std::string_view what) {
  if (!error_) error_ = Error(std::string(what));
}

std::string JsonFields::Text(std::string_view name) {
  const json* v = Find(name);
  if (v == nullptr) return "";
  if (!v->is_string()) {
    Fail("member \"" + std::string(name) + "\" is not a string");
    return "";
  }
  return v->get_ref<const std::string&>();
}

std::vector<std::string> JsonFields::TextList(std::string_view name) {
  std::vector<std::string> out;
  const json* v = Find(name);
  if (v == nullptr) return out;
  if (!v->is_array()) {
    Fail("member \"" + std::string(name) + "\" is not a list");
    return out;
  }
  for (const auto& item : *v) {
    if (!item.is_string()) {
      Fail("member \"" + std::string(name) + "\" holds a non-string");
      // One bad item empties the whole result, so a caller does not act on part of a list.
      return {};
    }
    out.push_back(item.get_ref<const std::string&>());
  }
  return out;
}

int JsonFields::Integer(std::string_view name, int fallback) {
  const json* v = Find(name);
  if (v == nullptr) return fallback;
  // The parser stores non-negative integers as unsigned, so each sign has its own range test
  // before the narrowing. 3000000000 and 5.0 both fail and give the fallback.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::numeric_limits<int>::max())
    return static_cast<int>(v->get<std::uint64_t>());
  if (v->is_number_integer() && !v->is_number_unsigned() &&
      v->get<std::int64_t>() >= std::numeric_limits<int>::min() &&
      v->get<std::int64_t>() <= std::numeric_limits<int>::max())
    return static_cast<int>(v->get<std::int64_t>());
  Fail("member \"" + std::string(name) + "\" is not an integer");
  return fallback;
}

const json& JsonFields::Object(std::string_view name) {
  // The returned reference must outlive the call, so missing and mistyped members share this one
  // constant.
  static const json empty = json::object();
  const json* v = Find(name);
  if (v == nullptr) return empty;
  if (!v->is_object()) {
    Fail("member \"" + std::string(name) + "\" is not an object");
    return empty;
  }
  return *v;
}

const json& JsonFields::Array(std::string_view name) {
  static const json empty = json::array();
  const json* v = Find(name);
  if (v == nullptr) return empty;
  if (!v->is_array()) {
    Fail("member \"" + std::string(name) + "\" is not a list");
    return empty;
  }
  return *v;
}

}  // namespace tolvex
