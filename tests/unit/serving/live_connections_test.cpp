#include "serving/detail/live_connections.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#if TOLVEX_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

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

TEST(ReleaseFreeMemory, TheAllocatorTakesTheRelease) {
  std::vector<char*> blocks;
  for (int i = 0; i < 64; ++i) blocks.push_back(new char[40000]);
  for (char* b : blocks) delete[] b;
  EXPECT_TRUE(ReleaseFreeMemory());
}

#if TOLVEX_JEMALLOC
// The release is worth something only when malloc itself is jemalloc's: an allocation
// must show in jemalloc's count of this thread's bytes.
TEST(ReleaseFreeMemory, MallocIsJemallocsInThisBuild) {
  auto allocated = [] {
    std::uint64_t n = 0;
    std::size_t size = sizeof n;
    EXPECT_EQ(mallctl("thread.allocated", &n, &size, nullptr, 0), 0);
    return n;
  };
  const std::uint64_t before = allocated();
  void* block = std::malloc(1 << 20);
  ASSERT_NE(block, nullptr);
  const std::uint64_t after = allocated();
  std::free(block);
  EXPECT_GE(after - before, std::uint64_t{1} << 20);
}

// The start-up options the server gives jemalloc reach it: the slab of the class of
// OpenSSL's connection state holds many of them, not one.
TEST(ReleaseFreeMemory, JemallocTakesTheServersSlabSizes) {
  unsigned bins = 0;
  std::size_t size = sizeof bins;
  ASSERT_EQ(mallctl("arenas.nbins", &bins, &size, nullptr, 0), 0);
  bool found = false;
  for (unsigned i = 0; i < bins; ++i) {
    std::size_t regionSize = 0;
    std::uint32_t regions = 0;
    size = sizeof regionSize;
    ASSERT_EQ(mallctl(("arenas.bin." + std::to_string(i) + ".size").c_str(), &regionSize, &size, nullptr, 0), 0);
    if (regionSize != 8192) continue;
    size = sizeof regions;
    ASSERT_EQ(mallctl(("arenas.bin." + std::to_string(i) + ".nregs").c_str(), &regions, &size, nullptr, 0), 0);
    EXPECT_EQ(regions, 16u);
    found = true;
  }
  EXPECT_TRUE(found);
}
#endif

}  // namespace
}  // namespace tolvex
