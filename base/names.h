// The one letter-case rule of server names: routing, the host policy and the
// certificate manager's lookups and cache entries all see a name through LowerCaseName.
#pragma once

#include <string>
#include <string_view>

namespace tolvex {

// Replaces each UTF-8 encoded character by its simple one-to-one lower-case mapping in
// Unicode (A-Z become a-z, every other letter with a lower-case form takes it). Bytes
// that are not valid UTF-8 stay as they are.
std::string LowerCaseName(std::string_view name);

}  // namespace tolvex
