// The time readers of replies: Retry-After (seconds or an HTTP date), HTTP dates and
// RFC 3339 times.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "ca_client/detail/acme_client.h"
#include "ca_client/detail/retry.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::time_t now = 1'700'000'000;
  if (std::optional<std::chrono::milliseconds> wait = ParseRetryAfter(text, now))
    if (wait->count() < 0) std::abort();  // a time in the past is no wait, never a negative one
  (void)ParseHttpDate(text);
  (void)ParseRfc3339(text);
  return 0;
}
