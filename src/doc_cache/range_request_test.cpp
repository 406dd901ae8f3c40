/*
 * Pins down the two pure helpers behind ranged downloads, without a network. The parser runs
 * through a table of accepted and refused header values. The retry pause gets random sources that
 * return a fixed end of their range, so chance plays no part.
 */
#include "doc_cache/range_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessary::doc_cache {
namespace {

TEST(ContentRange, ParsesOnlyAWellFormedByteRange) {
  struct Case {
    const char* value;
    std::optional<ContentRange> parsed;
  };
  // 18446744073709551616 is 2^64, one more than std::uint64_t holds, so it must be refused rather
  // than wrap to 0.
  const Case cases[] = {
      {"bytes 0-1048575/2621440", ContentRange{0, 1048575, 2621440}},
      {"  bytes  5 - 9 / 10 ", ContentRange{5, 9, 10}},
      {"bytes 0-0/1", ContentRange{0, 0, 1}},
      {"bytes 0-9/*", std::nullopt},
      {"bytes */0", std::nullopt},
      {"Bytes 0-9/10", std::nullopt},
      {"bytes 0-10/10", std::nullopt},
      {"bytes 5-4/10", std::nullopt},
      {"bytes 0-9", std::nullopt},
      {"bytes -1-9/10", std::nullopt},
      {"bytes 0-9/18446744073709551616", std::nullopt},
      {"bytes 0-9/1e3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_content_range(c.value), c.parsed) << c.value;
}

TEST(FetchRetryDelay, BoundsDoubleUpToTenSeconds) {
  std::uint64_t asked = 0;
  RandomSource highest = [&](std::uint64_t max) {
    asked = max;
    return max;
  };
  // 300 * 2^5 = 9600 is the last bound under the cap; n = 6 gives 19200, cut to 10000.
  const std::pair<std::uint32_t, std::int64_t> cases[] = {
      {1, 600}, {2, 1200}, {3, 2400}, {4, 4800}, {5, 9600}, {6, 10000}, {40, 10000}};
  for (auto [n, ms] : cases) {
    EXPECT_EQ(fetch_retry_delay(n, highest).count(), ms) << n;
    EXPECT_EQ(asked, static_cast<std::uint64_t>(ms));
  }
  RandomSource lowest = [](std::uint64_t) { return 0; };
  EXPECT_EQ(fetch_retry_delay(1, lowest).count(), 0);
}

}  // namespace
}  // namespace tessary::doc_cache
