#include "serving/detail/listener.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace tolvex {
namespace {

// A process pinned to fewer CPUs runs as many event loops as it may use, not one per
// CPU of the machine.
TEST(EventLoopCount, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(EventLoopCount(), static_cast<unsigned>(CPU_COUNT(&saved)));

  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  unsigned pinned = EventLoopCount();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace tolvex
