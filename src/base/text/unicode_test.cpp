#include "base/text/unicode.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/text/digits.hpp"
#include "base/text/utf8.hpp"

namespace tessary::text {
namespace {

TEST(Unicode, DecodesEveryScalarThatUtf8AppendWrites) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string bytes;
    utf8_append(bytes, c);
    std::size_t pos = 0;
    ASSERT_EQ(utf8_decode_at(bytes, pos), c);
    ASSERT_EQ(pos, bytes.size());
    ASSERT_EQ(utf8_count(bytes), 1u);
  }
}

// Callers such as the trim of a service's header value may pass bytes that are no UTF-8.
TEST(Unicode, ASequenceCutByTheEndIsOneReplacementCharacter) {
  for (const std::string_view cut : {"\xc3", "\xe2\x82", "\xf0\x9f\x98",
                                     "\xfb"
                                     "0"}) {
    const std::string bytes(cut);  // exactly its size, so a read past it shows under ASan
    std::size_t pos = 0;
    EXPECT_EQ(utf8_decode_at(bytes, pos), U'\uFFFD');
    EXPECT_EQ(pos, 1u);
  }
  EXPECT_EQ(trim_white_space("bytes */0\xf0"), "bytes */0\xf0");
}

TEST(Unicode, CharBoundaries) {
  const std::string s = "a\xC4\xB0z";  // a İ z
  EXPECT_TRUE(is_char_boundary(s, 0));
  EXPECT_TRUE(is_char_boundary(s, 1));
  EXPECT_FALSE(is_char_boundary(s, 2));
  EXPECT_TRUE(is_char_boundary(s, 3));
  EXPECT_TRUE(is_char_boundary(s, 4));
}

TEST(Unicode, Predicates) {
  EXPECT_TRUE(is_alphabetic(U'ş'));
  EXPECT_FALSE(is_alphabetic(U'3'));
  EXPECT_TRUE(is_numeric(U'3'));
  EXPECT_TRUE(is_numeric(U'\u2167'));  // Roman numeral eight (Nl)
  EXPECT_TRUE(is_numeric(U'\u00BD'));  // one half (No)
  EXPECT_TRUE(is_white_space(U'\u0085'));
  EXPECT_TRUE(is_white_space(U'\u00A0'));
  EXPECT_FALSE(is_white_space(U'\u180E'));
  EXPECT_TRUE(is_control(U'\u001F'));
  EXPECT_TRUE(is_control(U'\u007F'));
  EXPECT_TRUE(is_control(U'\u009F'));
  EXPECT_FALSE(is_control(U'\u00A0'));
  EXPECT_TRUE(has_control("a\u0085b"));
  EXPECT_FALSE(has_control("aşb"));
  EXPECT_TRUE(is_uppercase_letter(U'İ'));
  EXPECT_FALSE(is_uppercase_letter(U'ı'));
  EXPECT_TRUE(is_word_char(U'\u0307'));  // combining dot above
  EXPECT_TRUE(is_word_char(U'\u200D'));  // zero width joiner
  EXPECT_TRUE(is_word_char(U'_'));
  EXPECT_FALSE(is_word_char(U'-'));
}

TEST(Unicode, FullCaseMappingsOfOneCharacter) {
  std::string out;
  append_full_lowercase(U'\u0130', out);
  EXPECT_EQ(out, "i\xCC\x87");
  out.clear();
  append_full_uppercase(U'ß', out);
  EXPECT_EQ(out, "SS");
  out.clear();
  append_full_lowercase(U'\u03A3', out);  // capital sigma alone: no final form
  EXPECT_EQ(out, "\xCF\x83");
}

TEST(CollectAsciiDigits, KeepsOnlyAsciiDigitsInOrder) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"123 45-6.7", "1234567"},
      {"\xD9\xA1\xD9\xA2"
       "9",
       "9"},  // Arabic-Indic one and two are skipped
      {"x0y", "0"},
  };
  for (const auto& c : cases) {
    std::string into = "p";
    collect_ascii_digits(c.text, into);
    EXPECT_EQ(into, "p" + c.want) << c.text;
  }
}

}  // namespace
}  // namespace tessary::text
