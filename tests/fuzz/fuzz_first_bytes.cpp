// The classification of a connection's first bytes, fed one byte more at a time as a
// socket would deliver them: once an answer is given, more bytes never change it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "serving/detail/tls_connection.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FirstBytes decided = FirstBytes::kNeedMore;
  for (std::size_t n = 0; n <= size; ++n) {
    FirstBytes now = ClassifyFirstBytes(data, n);
    if (decided != FirstBytes::kNeedMore && now != decided) std::abort();
    decided = now;
  }
  if (size >= 3 && decided == FirstBytes::kNeedMore) std::abort();
  return 0;
}
