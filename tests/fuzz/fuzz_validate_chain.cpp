// ValidateChain on arbitrary chains: the input is cut into DER pieces, each preceded by
// a two-byte length, and judged against a fixed key; the name matcher on the same input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "certificates/crypto.h"
#include "certificates/validate_chain.h"

using namespace tolvex;

namespace {

const PKey& FixedKey() {
  static const PKey key = *GenerateP256Key();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<Der> chain;
  std::size_t at = 0;
  while (at + 2 <= size && chain.size() < 8) {
    std::size_t n = (std::size_t(data[at]) << 8) | data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    chain.emplace_back(data + at, data + at + n);
    at += n;
  }
  std::string rest(reinterpret_cast<const char*>(data) + at, size - at);
  std::string name = rest.empty() ? "fuzz.test" : rest;
  (void)ValidateChain(name, chain, FixedKey());
  auto split = rest.find('\n');
  if (split != std::string::npos) (void)HostNameMatches(rest.substr(0, split), rest.substr(split + 1));
  return 0;
}
