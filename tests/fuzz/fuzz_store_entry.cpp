// A value read from etcd: its base64 as the gateway carries it (decoding what encoding
// gave back the same bytes) and a sealed entry opened with a fixed key (a value that
// opens must be what sealing it again and opening gives).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/detail/etcd_client.h"
#include "store/detail/seal.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (std::optional<std::string> decoded = Base64Decode(input)) {
    if (Base64Decode(Base64Encode(*decoded)) != decoded) std::abort();
  }
  StoreKey key{};
  key[0] = 1;
  (void)LooksSealed(input);
  if (Result<std::string> plain = Open(key, "fuzz.test", input)) {
    Result<std::string> again = Seal(key, "fuzz.test", *plain);
    if (!again || Open(key, "fuzz.test", *again).value() != *plain) std::abort();
  }
  return 0;
}
