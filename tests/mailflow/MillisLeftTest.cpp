// timeouts::MillisLeft, the wait handed to poll(): a deadline not yet passed never
// gives 0 ms (poll would return at once, and the caller would take a wait with time
// left for a time-out); a passed one gives 0; a far one is capped at INT_MAX.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>

#include "engine/base/Timeouts.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(MillisLeft, ADeadlineNotYetPassedNeverGivesZero) {
  // Called again and again up to and past a deadline 3 ms away: every answer taken
  // while the deadline was still ahead is at least 1 and at most what was left.
  const auto Deadline = Clock::now() + 3ms;
  int Before = 0;
  for (;;) {
    const auto Start = Clock::now();
    const int Left = timeouts::MillisLeft(Deadline);
    const auto End = Clock::now();
    if (End >= Deadline) break;
    ++Before;
    EXPECT_GE(Left, 1);
    EXPECT_LE(Left, std::chrono::ceil<std::chrono::milliseconds>(Deadline - Start).count());
  }
  EXPECT_GT(Before, 0);
  EXPECT_EQ(timeouts::MillisLeft(Deadline), 0);
  EXPECT_EQ(timeouts::MillisLeft(Clock::now() - 1h), 0);
  EXPECT_EQ(timeouts::MillisLeft(Clock::now() + std::chrono::hours(24 * 365)), INT_MAX);
}

}  // namespace
