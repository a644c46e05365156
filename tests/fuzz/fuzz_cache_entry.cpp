// A cache entry as read from the disk: the entry decoder (key block, then the chain,
// checked for the name) and the private-key decoder on the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "certificates/entry_codec.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)DecodeEntry(text, "fuzz.test");
  (void)DecodePrivateKey(Der(data, data + size));
  return 0;
}
