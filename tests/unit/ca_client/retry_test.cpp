/*
 * Checks the retry code from the bottom up: HTTP dates become instants, Retry-After text becomes a
 * wait measured from a given now, and RetryWaiter turns that wait, or else its own growing
 * back-off, into a sleep. The sleeper is passed in, so outside the last test no time passes and
 * the recorded waits are compared instead. Jitter is random, so back-off waits are checked against
 * a range one second wide.
 */
#include "ca_client/detail/retry.h"

#include <gtest/gtest.h>

#include "ca_client/fakes.h"

namespace tolvex {
namespace {

using std::chrono::milliseconds;

TEST(HttpDate, ThreeFormsGiveTheSameInstant) {
  const std::time_t expected = 784111777;  // 1994-11-06 08:49:37 UTC
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), expected);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), expected);
  EXPECT_EQ(ParseHttpDate("Thu Feb 29 00:00:00 2024"), std::time_t{1709164800});
  // A two-digit year needs a century: 94 above means 1994, while 30 means 2030.
  EXPECT_EQ(ParseHttpDate("Wednesday, 01-Jan-30 00:00:00 GMT"), std::time_t{1893456000});  // 2030
}

TEST(HttpDate, MalformedDatesAreRefused) {
  // Apart from the empty one, each text breaks one thing: no zone, a one-digit day, a zone other
  // than GMT, a day February lacks, hour 24, an unknown weekday, a trailing space.
  for (const char* text :
       {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "Xyz, 06 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 GMT "}) {
    EXPECT_FALSE(ParseHttpDate(text).has_value()) << text;
  }
}

TEST(RetryAfter, SecondsAndDates) {
  // Dates are measured from this instant, 08:49:37, so 08:50:07 gives 30 s.
  const std::time_t now = 784111777;
  struct Case {
    const char* text;
    std::optional<milliseconds> wait;
  } cases[] = {
      {"30", milliseconds(30'000)},
      {"+5", milliseconds(5'000)},
      {"0", milliseconds(0)},
      {"-1", milliseconds(0)},
      {"120", milliseconds(120'000)},  // not capped at 10 s
      {"Sun, 06 Nov 1994 08:50:07 GMT", milliseconds(30'000)},
      {"Sunday, 06-Nov-94 08:49:47 GMT", milliseconds(10'000)},
      {"Sun Nov  6 08:49:38 1994", milliseconds(1'000)},
      {"Sun, 06 Nov 1994 08:00:00 GMT", milliseconds(0)},  // in the past
      {"soon", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRetryAfter(c.text, now), c.wait) << c.text;
  // 23 digits overflow 64 bits; the result must stay a huge wait and neither wrap round nor become
  // nullopt.
  EXPECT_GT(*ParseRetryAfter("99999999999999999999999", now), milliseconds(1'000'000'000));
}

TEST(RetryWaiter, BackoffGrowsToTenSecondsWithJitter) {
  testing::FakeSleeper sleeper;
  RetryWaiter waiter(Deadline::Never(), sleeper.AsSleeper());
  for (int i = 0; i < 6; ++i) ASSERT_FALSE(waiter.Wait(std::nullopt, 1));
  auto waits = sleeper.waits();
  // With increment 1 the steps run 1, 2, 3, so the bases are 2, 4 and 8 s; the fourth would be 16
  // s and is held to exactly 10 s, jitter included.
  const long long base[] = {2000, 4000, 8000};
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(waits[i].count(), base[i]) << i;
    EXPECT_LT(waits[i].count(), base[i] + 1000) << i;
  }
  for (int i = 3; i < 6; ++i) EXPECT_EQ(waits[i], milliseconds(10'000)) << i;
}

TEST(RetryWaiter, IncrementZeroWaitsOneSecondPlusJitter) {
  testing::FakeSleeper sleeper;
  RetryWaiter waiter(Deadline::Never(), sleeper.AsSleeper());
  // Increment 0 keeps the step at 0, so the base stays 1 s.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(waiter.Wait(std::nullopt, 0));
  bool varied = false;
  for (auto w : sleeper.waits()) {
    EXPECT_GE(w.count(), 1000);
    EXPECT_LT(w.count(), 2000);
    varied = varied || w != sleeper.waits().front();
  }
  EXPECT_TRUE(varied) << "jitter never changed in 20 draws";
}

TEST(RetryWaiter, RetryAfterReplacesTheBackoffButStillCounts) {
  testing::FakeSleeper sleeper;
  RetryWaiter waiter(Deadline::Never(), sleeper.AsSleeper());
  // This wait takes step 1 although the back-off is not used, hence 4 s for the next.
  ASSERT_FALSE(waiter.Wait(std::string("30"), 1));
  ASSERT_FALSE(waiter.Wait(std::string("junk"), 1));  // unreadable: the back-off at step 2
  auto waits = sleeper.waits();
  EXPECT_EQ(waits[0], milliseconds(30'000));
  EXPECT_GE(waits[1].count(), 4000);
  EXPECT_LT(waits[1].count(), 5000);
}

TEST(RetryWaiter, RealSleeperStopsAtTheDeadline) {
  RetryWaiter waiter(Deadline::In(std::chrono::milliseconds(50)), RealSleeper());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waiter.Wait(std::string("3600"), 1), Deadline::errDeadlineExceeded());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tolvex
