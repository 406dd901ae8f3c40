#include "base/text/unicode.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/text/utf8.hpp"

namespace tessary::text {
namespace {

std::string utf8(char32_t c) {
  std::string out;
  utf8_append(out, c);
  return out;
}

TEST(WhiteSpace, TrimsEveryWhiteSpaceCharacterAtBothEnds) {
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (const char32_t c : spaces) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_TRUE(is_white_space(c));
    const std::string s = utf8(c);
    EXPECT_EQ(trim_white_space(s + s + "a" + s + "b" + s), "a" + s + "b");
  }
}

TEST(WhiteSpace, KeepsOtherCharacters) {
  // Zero-width space, Mongolian vowel separator and BOM are not White_Space.
  const char32_t others[] = {0x08, 0x0E, 0x1F, 0x84, 0x200B, 0x180E, 0xFEFF, 0x3001};
  for (const char32_t c : others) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_FALSE(is_white_space(c));
    const std::string s = utf8(c);
    EXPECT_EQ(trim_white_space(" " + s + " "), s);
  }
}

TEST(WhiteSpace, MalformedBytesAreNotSpace) {
  EXPECT_EQ(trim_white_space(" \xE3\x80 "), "\xE3\x80");
  EXPECT_EQ(trim_white_space("\xC0\xA0"), "\xC0\xA0");          // overlong space
  EXPECT_EQ(trim_white_space("\xE0\x80\xA0"), "\xE0\x80\xA0");  // overlong space
  EXPECT_EQ(trim_white_space("\x80\x80\x80\x80"), "\x80\x80\x80\x80");
  // A lead byte whose continuation bytes are missing or wrong is no space, however its low bits
  // would read: E2 C0 A8 carries the bits of U+2028.
  EXPECT_EQ(trim_white_space("\xE2\xC0\xA8"), "\xE2\xC0\xA8");
  EXPECT_EQ(trim_white_space("a \xE2\x80"), "a \xE2\x80");
  EXPECT_EQ(trim_white_space("\xF0 "), "\xF0");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space(""), "");
}

}  // namespace
}  // namespace tessary::text
