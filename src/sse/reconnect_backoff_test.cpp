/*
 * Draws many delays from a seeded generator and checks their extremes against the window, the
 * floor and the hint cap. The overload with the thread's generator and the conversion from seconds
 * are checked directly.
 */
#include "sse/reconnect_backoff.hpp"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

namespace tessary::sse {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Spread {
  // The extremes start swapped, so the first sample replaces both.
  milliseconds min = milliseconds::max();
  milliseconds max = milliseconds::min();
};

Spread sample(std::uint32_t attempt, std::optional<milliseconds> hint, int count = 2000) {
  // The fixed seed makes each run draw the same delays, so the checks on the extremes cannot fail
  // by chance.
  std::mt19937_64 rng(42 + attempt);
  Spread spread;
  for (int i = 0; i < count; ++i) {
    const milliseconds delay = reconnect_backoff_delay(attempt, hint, rng);
    spread.min = std::min(spread.min, delay);
    spread.max = std::max(spread.max, delay);
  }
  return spread;
}

TEST(ReconnectBackoff, StaysWithinTheJitterWindow) {
  struct Case {
    std::uint32_t attempt;
    milliseconds ceiling;
  };
  // Attempts 5 and 6 lie on either side of the cut: 2^5 = 32 s stays, 2^6 = 64 s becomes 60 s. The
  // largest attempt relies on the bounded shift count.
  const Case cases[] = {
      {0, seconds(1)},
      {1, seconds(2)},
      {3, seconds(8)},
      {5, seconds(32)},
      {6, seconds(60)},
      {20, seconds(60)},
      {std::numeric_limits<std::uint32_t>::max(), seconds(60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempt);
    const Spread spread = sample(c.attempt, std::nullopt);
    EXPECT_GE(spread.min, milliseconds(500));
    EXPECT_LE(spread.max, c.ceiling);
    // Full jitter: the samples reach close to the ceiling.
    EXPECT_GT(spread.max, c.ceiling * 9 / 10);
  }
  // The floor is hit often when the window is small.
  EXPECT_EQ(sample(0, std::nullopt).min, milliseconds(500));
}

TEST(ReconnectBackoff, HonoursTheHintUpToItsCap) {
  // Attempt 0 draws at most 1 s, so a longer hint decides every sample and the two extremes are
  // equal.
  const Spread capped = sample(0, seconds(1000));
  EXPECT_EQ(capped.min, seconds(300));
  EXPECT_EQ(capped.max, seconds(300));

  const Spread small = sample(0, seconds(2));
  EXPECT_EQ(small.min, seconds(2));
  EXPECT_EQ(small.max, seconds(2));

  // A hint below the random delay does not lower it.
  const Spread low = sample(20, milliseconds(1));
  EXPECT_GE(low.min, milliseconds(500));
  EXPECT_GT(low.max, seconds(50));
}

TEST(ReconnectBackoff, DefaultGeneratorRespectsTheBounds) {
  for (int i = 0; i < 100; ++i) {
    const milliseconds delay = reconnect_backoff_delay(0, std::nullopt);
    EXPECT_GE(delay, milliseconds(500));
    EXPECT_LE(delay, seconds(1));
  }
}

TEST(ReconnectBackoff, HintFromSecondsSaturates) {
  EXPECT_EQ(backoff_hint_from_secs(std::nullopt), std::nullopt);
  EXPECT_EQ(backoff_hint_from_secs(7), seconds(7));
  EXPECT_EQ(backoff_hint_from_secs(std::numeric_limits<std::uint64_t>::max()), seconds(300));
}

}  // namespace
}  // namespace tessary::sse
