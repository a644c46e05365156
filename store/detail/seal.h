// Values sealed at rest with AES-256-GCM: the entry name is the associated data, so a
// value moved to another name does not open. Layout, version 1:
//   "TVXS" 0x01 | 12-byte random nonce | ciphertext | 16-byte tag
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "store/store.h"

namespace tolvex {

Result<std::string> Seal(const StoreKey& key, std::string_view name, std::string_view plain);
Result<std::string> Open(const StoreKey& key, std::string_view name, std::string_view sealed);
// Whether value starts as a sealed value of any version does.
bool LooksSealed(std::string_view value);

}  // namespace tolvex
