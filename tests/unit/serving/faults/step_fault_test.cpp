// A fault inside a step of a connection (here an allocation that fails while a read's
// error is formed) is logged and counted, and ends that connection alone.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "base/log.h"
#include "connection_fixture.h"
#include "failing_allocation.h"

namespace tolvex {
namespace {

using namespace std::chrono_literals;
using testing::ConnectionFixture;

TEST(Connection, AThrowInsideAStepIsLoggedCountedAndEndsOnlyThatConnection) {
  ConnectionFixture f;
  auto bystander = f.Client();
  ASSERT_TRUE(bystander);
  FileDescriptor bystanderUp = f.AcceptUpstream();
  ASSERT_TRUE(bystanderUp);
  auto victim = f.Client();
  ASSERT_TRUE(victim);
  FileDescriptor victimUp = f.AcceptUpstream();
  ASSERT_TRUE(victimUp);
  // Both directions have moved bytes: the loop's buffers are in its free lists, and
  // the step below allocates nothing until the read's error is formed.
  ASSERT_TRUE(victim->Write("warm"));
  ASSERT_EQ(testing::ReceiveExactly(victimUp.get(), 4), "warm");
  ASSERT_TRUE(testing::SendAll(victimUp.get(), "warm"));
  ASSERT_EQ(victim->ReadExactly(4), "warm");

  const std::uint64_t before = InternalErrorCount();
  f.RunOnLoop([] { testing::FailAllocationAfter(0); });
  // A forged record: the read fails, and forming its error throws.
  const unsigned char forged[] = {0x17, 0x03, 0x03, 0x00, 0x20, 1,  2,  3,  4,  5,  6,  7,  8,
                                  9,    10,   11,   12,   13,   14, 15, 16, 17, 18, 19, 20, 21,
                                  22,   23,   24,   25,   26,   27, 28, 29, 30, 31, 32};
  ASSERT_EQ(::send(victim->fd(), forged, sizeof forged, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof forged));
  EXPECT_EQ(testing::PeerEnd(victimUp.get(), 2000ms), "reset");
  while (victim->Read()) {
  }
  EXPECT_NE(victim->lastError(), SSL_ERROR_ZERO_RETURN) << "an aborted connection sends no close_notify";
  f.RunOnLoop([] { testing::FailAllocationAfter(-1); });
  EXPECT_EQ(InternalErrorCount(), before + 1);

  // The other connection goes on.
  EXPECT_EQ(f.Live(), 1u);
  ASSERT_TRUE(bystander->Write("still here"));
  EXPECT_EQ(testing::ReceiveExactly(bystanderUp.get(), 10), "still here");
  ASSERT_TRUE(testing::SendAll(bystanderUp.get(), "and here"));
  EXPECT_EQ(bystander->ReadExactly(8), "and here");
  bystander.reset();
  bystanderUp.reset();
  EXPECT_TRUE(f.WaitForNoConnection());
  EXPECT_EQ(f.RelayBuffersHeld(), 0u);
  EXPECT_EQ(f.OutboxesHeld(), 0u);
}

}  // namespace
}  // namespace tolvex
