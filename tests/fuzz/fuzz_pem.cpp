// The PEM codec: every block of arbitrary text decodes without fault, and what a
// decoded block encodes to decodes back to the same block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "certificates/entry_codec.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int blocks = 0; blocks < 64; ++blocks) {
    std::string_view after;
    std::optional<PemBlock> block = DecodePemBlock(rest, &after);
    if (!block) break;
    if (after.size() >= rest.size()) std::abort();  // the decoder must move forward
    std::string again = EncodePemBlock(block->type, block->bytes);
    std::optional<PemBlock> back = DecodePemBlock(again);
    if (!back || back->type != block->type || back->bytes != block->bytes) std::abort();
    rest = after;
  }
  return 0;
}
