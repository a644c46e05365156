// The host table: the served names and their upstreams.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "base/names.h"
#include "serving/upstream.h"

namespace tolvex {

// LowerCaseName(DNS name) -> its upstreams (ParseUpstreams of the value as given).
using HostTable = std::unordered_map<std::string, std::shared_ptr<UpstreamGroup>>;

}  // namespace tolvex
