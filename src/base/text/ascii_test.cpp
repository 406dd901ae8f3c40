#include "base/text/ascii.hpp"

#include <gtest/gtest.h>

namespace tessary::text {
namespace {

TEST(Ascii, HexDigitValueTakesOnlyTheTwentyTwoDigits) {
  for (char c = '0'; c <= '9'; ++c) EXPECT_EQ(hex_digit_value(c), c - '0');
  for (char c = 'a'; c <= 'f'; ++c) EXPECT_EQ(hex_digit_value(c), c - 'a' + 10);
  for (char c = 'A'; c <= 'F'; ++c) EXPECT_EQ(hex_digit_value(c), c - 'A' + 10);
  // The neighbours of each range, and bytes that equal a digit once bit 5 is set or cleared.
  for (const char c : {'/', ':', '@', 'G', '`', 'g', '\x10', '\xC1', '\0'}) {
    SCOPED_TRACE(static_cast<int>(c));
    EXPECT_EQ(hex_digit_value(c), -1);
  }
}

TEST(Ascii, CaseFoldingTouchesOnlyAsciiLetters) {
  EXPECT_TRUE(ascii_iequal("Retry-After", "retry-AFTER"));
  EXPECT_FALSE(ascii_iequal("retry-after", "retry-afte"));
  // Bytes that differ only in bit 5 but are no letters stay different.
  EXPECT_FALSE(ascii_iequal("@", "`"));
  EXPECT_FALSE(ascii_iequal("[", "{"));
  EXPECT_FALSE(ascii_iequal("\xC1", "\xE1"));
  EXPECT_EQ(ascii_upper("a-z\xE1@`{"), "A-Z\xE1@`{");
  EXPECT_EQ(ascii_lower("A-Z\xC1@[`"), "a-z\xC1@[`");
}

}  // namespace
}  // namespace tessary::text
