#include "serving/detail/live_connections.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace tolvex {
namespace {

// The loop's connection counts at which the policy releases memory, for a run of steps:
// +n opens n connections, -n closes n, one at a time.
std::vector<std::size_t> ReleasesAt(const std::vector<int>& steps) {
  MemoryReleasePolicy policy;
  std::size_t live = 0;
  std::vector<std::size_t> releases;
  for (int step : steps) {
    for (int i = 0; i < std::abs(step); ++i) {
      if (step > 0) {
        policy.Opened();
        ++live;
      } else {
        --live;
        if (policy.Closed()) releases.push_back(live);
      }
    }
  }
  return releases;
}

TEST(MemoryReleasePolicy, ReleasesAtTheHalvesOfABurstAndOnceItHasDrained) {
  struct Case {
    std::string what;
    std::vector<int> steps;
    std::vector<std::size_t> releases;
  };
  const std::size_t peak = MemoryReleasePolicy::kReleasePeak;  // 256
  const std::vector<Case> cases = {
      {"a loop that never holds many connections never releases", {+255, -255, +255, -255}, {}},
      {"a burst: at each half while the peak is large, then when none is left",
       {+1000, -1000},
       {500, 250, 0}},
      {"the smallest burst that counts", {+int(peak), -int(peak)}, {peak / 2, 0}},
      {"a burst that drains to a few only", {+1000, -990}, {500, 250}},
      {"after a drained burst, a small load releases nothing", {+1000, -1000, +100, -100}, {500, 250, 0}},
      {"a load that rises again between two halves", {+300, -150, +200, -350}, {150, 175, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReleasesAt(c.steps), c.releases) << c.what;
  }
}

// Resident bytes of this process.
std::size_t ResidentBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0, resident = 0;
  bool read = statm != nullptr && std::fscanf(statm, "%lu %lu", &pages, &resident) == 2;
  if (statm != nullptr) std::fclose(statm);
  EXPECT_TRUE(read);
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// GCC names its sanitizers by macros, clang by __has_feature.
#if defined(__has_feature)
#define TOLVEX_HAS_FEATURE(x) __has_feature(x)
#else
#define TOLVEX_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || TOLVEX_HAS_FEATURE(address_sanitizer) || \
    TOLVEX_HAS_FEATURE(thread_sanitizer)
constexpr bool kSanitizersAllocate = true;
#else
constexpr bool kSanitizersAllocate = false;
#endif

TEST(ReleaseFreeMemory, FreePagesInsideTheHeapGoBackToTheSystem) {
  if (kSanitizersAllocate) GTEST_SKIP() << "the sanitizer's allocator stands in for malloc";
  // 32 MiB in blocks that malloc takes from its heap, and one small block after them that
  // stays, so that free() cannot give the pages back by shrinking the heap from its end.
  constexpr std::size_t kBlock = 32 * 1024;
  constexpr std::size_t kBlocks = 1024;
  std::vector<char*> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
    ASSERT_NE(blocks.back(), nullptr);
    std::memset(blocks.back(), 1, kBlock);
  }
  char* pin = static_cast<char*>(std::malloc(64));
  for (char* b : blocks) std::free(b);
  const std::size_t before = ResidentBytes();
  ReleaseFreeMemory();
  const std::size_t after = ResidentBytes();
  std::free(pin);
  EXPECT_GE(before, after + kBlock * kBlocks / 4) << "resident before " << before << ", after " << after;
}

}  // namespace
}  // namespace tolvex
