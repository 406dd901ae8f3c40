/*
 * Runs header lists through the lookup and compares the seconds found, first over many spellings
 * of one value, then over the choice of header.
 */
#include "sse/retry_after.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace tessary::sse {
namespace {

TEST(RetryAfter, ParsesDelaySeconds) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> secs;
  };
  // 18446744073709551615 is the largest 64-bit value and the next number up gives none. The
  // no-break space case is written as two literals because a 5 straight after \xA0 would be read
  // as part of the hex escape.
  const Case cases[] = {
      {"120", 120},
      {" +5 ", 5},
      {"\t7\t", 7},
      {"007", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"5s", std::nullopt},
      {"1\t2", std::nullopt},
      {"1 2", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"5\x7F", std::nullopt},
      {"5\n", std::nullopt},
      {"\xC2\xA0"
       "5",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    // The wanted header comes second, so the search has to pass over another one first.
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "text/event-stream"}, {"Retry-After", c.value}};
    EXPECT_EQ(retry_after_secs(headers), c.secs);
  }
}

TEST(RetryAfter, TakesTheFirstHeaderByCaseInsensitiveName) {
  // The whole name must match: "x-retry-after" only ends in it and is passed over, so the result
  // is 30 and not 1.
  const std::vector<std::pair<std::string_view, std::string_view>> headers = {
      {"x-retry-after", "1"}, {"rEtRy-AfTeR", "30"}, {"Retry-After", "60"}};
  EXPECT_EQ(retry_after_secs(headers), 30u);

  // The first one decides even when it is invalid.
  const std::vector<std::pair<std::string, std::string>> invalid_first = {{"retry-after", "soon"},
                                                                          {"Retry-After", "60"}};
  EXPECT_EQ(retry_after_secs(invalid_first), std::nullopt);

  const std::vector<std::pair<std::string, std::string>> none = {{"Retry", "5"}};
  EXPECT_EQ(retry_after_secs(none), std::nullopt);

  const std::vector<net::http::Header> answer = {{"x-retry-after", "1"}, {"Retry-After", " +7 "}};
  EXPECT_EQ(retry_after_secs(answer), 7u);
}

}  // namespace
}  // namespace tessary::sse
