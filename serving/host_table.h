// The host table and the one letter-case rule of server names.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvex {

// Lower-cased DNS name -> upstream address text, as the command line gave it.
using HostTable = std::unordered_map<std::string, std::string>;

// Replaces each UTF-8 encoded character by its simple one-to-one lower-case mapping in
// Unicode (A-Z become a-z, every other letter with a lower-case form takes it). Bytes
// that are not valid UTF-8 stay as they are.
std::string LowerCaseName(std::string_view name);

}  // namespace tolvex
