/*
 * Checks which code points count as printable and how a quoted text escapes the others.
 * Hand-picked samples name the categories that matter, and a sweep over the whole code space
 * compares is_printable with a set that ICU builds from a property pattern. The quoting tests then
 * cover the short escapes, the hex escapes, appending and invalid UTF-8.
 */
#include "base/text/debug_quote.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

namespace tessary::text {
namespace {

using std::string_literals::operator""s;

TEST(IsPrintable, ClassifiesCodePointsAcrossCategories) {
  const char32_t printable[] = {
      U' ',    U'a',    U'~',   U'\'',                    // ASCII
      0x00E9,  0x0416,  0x05D0, 0x0627,  0x0915, 0x0E01,  // Latin to Thai
      0x4E2D,  0xAC00,  0x3042,                           // CJK, Hangul, Kana
      0x1F600, 0x20AC,  0xFFFD, 0x10348,                  // symbols, Gothic
      0x0903,  0x1F3FB,  // a spacing mark and an emoji modifier: neither extends graphemes
  };
  const char32_t hidden[] = {
      0x0000,   0x001F,     0x007F,  0x0085,   0x009F,   // Cc
      0x00A0,   0x2003,     0x202F,  0x3000,             // Zs other than U+0020
      0x2028,   0x2029,                                  // Zl, Zp
      0x00AD,   0x200B,     0x200D,  0x202E,   0xFEFF,   // Cf
      0xE0001,                                           // Cf
      0xD800,   0xDFFF,                                  // Cs
      0xE000,   0xF8FF,     0xF0000, 0x10FFFD,           // Co
      0x0378,   0xFFFF,     0x2FFFF, 0x10FFFF,           // Cn, including noncharacters
      0x0301,   0x064B,     0x20E3,  0xFE0F,   0xE0100,  // Grapheme_Extend: Mn, Me
      0x200C,                                            // Grapheme_Extend and Cf
      0x110000, 0xFFFFFFFF,                              // not code points
  };
  for (char32_t c : printable) {
    // The cast makes the stream print a hex number; a char32_t has no such output of its own.
    EXPECT_TRUE(is_printable(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  for (char32_t c : hidden) {
    EXPECT_FALSE(is_printable(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(IsPrintable, AgreesWithPropertySetOnEveryCodePoint) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeSet hidden(
      icu::UnicodeString::fromUTF8(
          "[[\\p{gc=Zs}\\p{gc=Zl}\\p{gc=Zp}\\p{gc=Cc}\\p{gc=Cf}\\p{gc=Cs}\\p{gc=Co}\\p{gc=Cn}"
          "\\p{Grapheme_Extend}]-[\\u0020]]"),
      status);
  // A pattern that ICU could not parse would leave no usable set to compare with, so stop here.
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  std::uint32_t mismatches = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool expected = !hidden.contains(static_cast<UChar32>(c));
    // The count goes up only on a mismatch, and just the first ten are printed, so a wide
    // disagreement does not flood the log; the total is checked after the loop.
    if (is_printable(c) != expected && ++mismatches <= 10) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c) << " expected "
                    << expected;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(DebugQuote, EscapesWhatDoesNotPrint) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"it's", R"("it's")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {"nul\0end"s, R"("nul\0end")"},
      {"\x01\x1F", R"("\u{1}\u{1f}")"},
      {"\x7F", R"("\u{7f}")"},
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\""},
      {"e\xCC\x81", R"("e\u{301}")"},
      {"\xC2\xA0", R"("\u{a0}")"},
      {"a\xE2\x80\x8B"
       "b",
       R"("a\u{200b}b")"},
      {"\xE2\x80\xA8", R"("\u{2028}")"},
      {"\xEE\x80\x80", R"("\u{e000}")"},
      {"\xCD\xB8", R"("\u{378}")"},
      {"\xEF\xBB\xBF", R"("\u{feff}")"},
      {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(DebugQuote, AppendsToExistingText) {
  std::string out = "key ";
  // Each call adds its own pair of quotes and no separator, so the empty text shows as two quotes
  // right after the first closing one.
  debug_quote_append(out, "a\"b");
  debug_quote_append(out, "");
  EXPECT_EQ(out, R"(key "a\"b""")");
}

// Callers should pass valid UTF-8; if one does not, each bad subpart shows as U+FFFD and nothing
// is read past the end.
TEST(DebugQuote, ShowsInvalidBytesAsReplacement) {
  // FF is one bad subpart, and the cut-off E2 82 is also one, not two. U+FFFD is printable, so it
  // appears as its raw bytes EF BF BD rather than as an escape.
  EXPECT_EQ(debug_quote("a\xFF"
                        "b\xE2\x82"),
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace tessary::text
