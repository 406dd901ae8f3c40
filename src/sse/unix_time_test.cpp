/*
 * Checks rounding down, the clamp to 0 before the epoch, and the overload that reads the clock.
 */
#include "sse/unix_time.hpp"

#include <gtest/gtest.h>

namespace tessary::sse {
namespace {

using std::chrono::system_clock;

TEST(UnixTime, CountsWholeSecondsSinceTheEpoch) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_time_secs(epoch), 0u);
  EXPECT_EQ(unix_time_secs(epoch + std::chrono::milliseconds(1999)), 1u);
  EXPECT_EQ(unix_time_secs(epoch + std::chrono::seconds(1'700'000'000)), 1'700'000'000u);
  // One millisecond before the epoch truncates to 0 seconds anyway; the 24 hours below need the
  // clamp.
  EXPECT_EQ(unix_time_secs(epoch - std::chrono::milliseconds(1)), 0u);
  EXPECT_EQ(unix_time_secs(epoch - std::chrono::hours(24)), 0u);
  // Any current clock is well past 2023.
  EXPECT_GT(unix_time_secs(), 1'700'000'000u);
}

}  // namespace
}  // namespace tessary::sse
