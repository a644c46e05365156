// The one letter-case rule of server names: routing, the host policy and the
// certificate manager's lookups and cache entries all see a name through LowerCaseName.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvex {

// Replaces each UTF-8 encoded character by its simple one-to-one lower-case mapping in
// Unicode (A-Z become a-z, every other letter with a lower-case form takes it). Bytes
// that are not valid UTF-8 stay as they are.
std::string LowerCaseName(std::string_view name);

// One DNSNAME=UPSTREAM pair: the name through LowerCaseName, the upstream text as given.
struct NamePair {
  std::string name;
  std::string upstream;
};

// The pair that text holds when it has exactly one "=" (either side may be empty);
// nullopt otherwise. Every source of served names (the command line, the names file,
// etcd's hosts) reads its pairs through this one function.
std::optional<NamePair> ParseNamePair(std::string_view text);

// The further checks of the sources read while the process runs (the names file,
// etcd's hosts), where a bad entry is refused instead of failing at each connect: why
// pair cannot be served (empty for a pair that can). The name must be non-empty
// printable text without spaces; the upstream HOST:PORT, with a host and a port that is
// a number from 1 to 65535 or a service name.
std::string NamePairProblem(const NamePair& pair);

}  // namespace tolvex
