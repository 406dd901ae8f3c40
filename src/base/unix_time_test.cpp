/*
 * Checks that both helpers cut rather than round and give 0 for times before the epoch, with one
 * loose lower bound on the live clock.
 */
#include "base/unix_time.hpp"

#include <gtest/gtest.h>

namespace tessary {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

TEST(UnixTimeMillis, CutsToWholeMillisecondsAndIsZeroBefore1970) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_time_millis(epoch), 0u);
  // 1999 us is 1.999 ms: rounding would give 2, cutting gives 1.
  EXPECT_EQ(unix_time_millis(epoch + 1999us), 1u);
  EXPECT_EQ(unix_time_millis(epoch + 1735689600s), 1735689600000u);
  EXPECT_EQ(unix_time_millis(epoch - 1ms), 0u);
  EXPECT_EQ(unix_time_millis(epoch - 100000s), 0u);
  EXPECT_GT(unix_time_millis(), 1735689600000u);
}

TEST(UnixTimeSecs, CutsToWholeSecondsAndIsZeroBefore1970) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_time_secs(epoch), 0u);
  EXPECT_EQ(unix_time_secs(epoch + 1999ms), 1u);
  EXPECT_EQ(unix_time_secs(epoch + 1'700'000'000s), 1'700'000'000u);
  // Less than one whole second before the epoch; the 24 h case below covers whole negative
  // seconds.
  EXPECT_EQ(unix_time_secs(epoch - 1ms), 0u);
  EXPECT_EQ(unix_time_secs(epoch - 24h), 0u);
  EXPECT_GT(unix_time_secs(), 1'700'000'000u);
}

}  // namespace
}  // namespace tessary
