// The host table: the served names and their upstreams.
#pragma once

#include <string>
#include <unordered_map>

#include "base/names.h"

namespace tolvex {

// LowerCaseName(DNS name) -> upstream address text, as the command line gave it.
using HostTable = std::unordered_map<std::string, std::string>;

}  // namespace tolvex
