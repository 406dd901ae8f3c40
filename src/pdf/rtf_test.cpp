/*
 * Compares the whole UTF-8 output of the RTF reader with an expected text for short documents,
 * then checks its two ways to fail: groups nested past the limit and input that does not begin as
 * RTF. A parameterised suite holds the pairs of input and text; separate tests take what a pair
 * cannot express, such as an error message or a document built at run time. The Windows-1254
 * decoder is called directly as well, because the \'hh escapes depend on its table.
 */
#include "pdf/rtf.hpp"

#include <utility>

#include <gtest/gtest.h>

#include "pdf/cp1254.hpp"

namespace tessary::pdf {
namespace {

// Both members are C strings, so a case ends at its first zero byte and cannot hold one.
struct RtfCase {
  const char* rtf;
  const char* text;
};

class RtfTextTest : public ::testing::TestWithParam<RtfCase> {};

TEST_P(RtfTextTest, GivesTheText) {
  const auto got = rtf_to_text(GetParam().rtf);
  // Stops the case here on failure, since the next line dereferences the result and needs it to
  // hold a text.
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtfTextTest,
    ::testing::Values(
        RtfCase{
            R"({\rtf1\ansi\ansicpg1254\deff0{\fonttbl{\f0 Calibri;}}{\colortbl ;\red0\green0\blue0;}{\*\generator Riched20;}\viewkind4\uc1 \pard\f0\fs22 Merhaba d\'fcnya\par})",
            "\nMerhaba d\u00fcnya\n"},
        RtfCase{R"({\rtf1\ansicpg1252 \'fe\'dd})", "\u015f\u0130"},
        RtfCase{R"({\rtf1 \{a\}\\b})", "{a}\\b"}, RtfCase{R"({\rtf1 \b  x})", " x"},
        RtfCase{R"({\rtf1 {\info \par hidden}shown})", "shown"},
        RtfCase{R"({\rtf1 {\*\privatedest hidden words}{\privatedest shown words}})",
                "shown words"},
        RtfCase{R"({\rtf1 a\PAR b})", "ab"}, RtfCase{R"({\rtf1 x\'4)", "x4"},
        RtfCase{R"({\rtf1 \'zzok})", "ok"}, RtfCase{R"({\rtf1 a}}b)", "ab"},
        RtfCase{"  {\\rtf1 a}", "  a"}, RtfCase{"{\\rtf1 \xE7}", "\u00e7"},
        RtfCase{R"({\rtf1 a\)", "a"}, RtfCase{R"({\rtf1 \'+f})", "\x0f"},
        // \uN gives its character and skips the fallback.
        RtfCase{R"({\rtf1 Ay\u351?e})", "Ay\u015fe"},
        RtfCase{R"({\rtf1 Ay\u351\'3fe})", "Ay\u015fe"}, RtfCase{R"({\rtf1 \u-3809?})", "\uf11f"},
        RtfCase{R"({\rtf1 \uc2\u351??e})", "\u015fe"},
        RtfCase{R"({\rtf1 {\uc2 x}\u351??})", "x\u015f?"},
        RtfCase{R"({\rtf1 \u351\par x})", "\u015fx"}, RtfCase{R"({\rtf1 \u351{}x})", "\u015fx"},
        RtfCase{"{\\rtf1 \\u351\r\n?x}", "\u015fx"},
        RtfCase{R"({\rtf1 \uc0\u55357\u56832 a})", "\U0001F600a"},
        RtfCase{R"({\rtf1 \uc0\u55357 a})", "\ufffda"},
        RtfCase{R"({\rtf1 \uc0\u56832 a})", "\ufffda"}, RtfCase{R"({\rtf1 \u0?a})", "a"},
        // Table cells, rows and the non-breaking space keep words apart.
        RtfCase{R"({\rtf1 a\cell b\cell\row c})", "a\tb\t\nc"},
        RtfCase{R"({\rtf1 Av.\~Ahmet})", "Av.\u00a0Ahmet"},
        RtfCase{R"({\rtf1 a\tab b\line c\sect d})", "a\tb\nc\nd"}));

TEST(RtfTest, GroupsNestedPastTheLimitFailTheDocument) {
  // The group that holds \rtf1 counts too: 1 + 1023 reaches the limit of 1024 exactly, and one
  // more '{' passes it.
  const std::string inner(kMaxRtfGroups - 1, '{');
  const auto deepest = rtf_to_text("{\\rtf1 " + inner + "x");
  ASSERT_TRUE(deepest.has_value()) << deepest.error();
  EXPECT_EQ(*deepest, "x");
  const auto deeper = rtf_to_text("{\\rtf1 " + inner + "{x");
  ASSERT_FALSE(deeper.has_value());
  EXPECT_EQ(deeper.error(), "groups nested deeper than 1024");
}

// A backslash before a character that is not ASCII is a control symbol of that whole character:
// passing over only its first byte left the rest of it in the text, which was then not UTF-8.
TEST(RtfTest, ControlSymbolsOfNonAsciiCharactersLeaveTheTextUtf8) {
  for (const auto& [rtf, text] : {std::pair{"{\\rtf1 a\\\xC3\xBF"
                                            "b}",
                                            "ab"},
                                  std::pair{"{\\rtf1 \\uc1\\u351\\\xE2\x82\xAC"
                                            "b}",
                                            "\u015fb"},
                                  std::pair{"{\\rtf1 a\\\xFF"
                                            "b}",
                                            "ab"}}) {
    const auto got = rtf_to_text(rtf);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, text) << rtf;
  }
}

TEST(RtfTest, RefusesTextThatIsNoRtf) {
  // The third input stops one letter short of {\rtf, and the last has a character before the brace
  // that is not white space.
  for (const char* input : {"hello", "", " {\\rt", "x{\\rtf1}"}) {
    const auto got = rtf_to_text(input);
    ASSERT_FALSE(got) << input;
    EXPECT_EQ(got.error(), "not an RTF document");
  }
}

TEST(Cp1254Test, DecodesEveryByteToOneCharacter) {
  // 0x81, 0x8D and 0x9E have no character in Windows-1254 and come out as the control characters
  // of the same number, so no byte is lost.
  EXPECT_EQ(cp1254_decode("\xFE\xDD\xD0\x80\x81\x8D\x9E\xF0\xFD\xDE"),
            "\u015f\u0130\u011e\u20ac\u0081\u008d\u009e\u011f\u0131\u015e");
  EXPECT_EQ(cp1254_decode("abc"), "abc");
  EXPECT_EQ(cp1254_decode("\xE7\xFF\x9F"), "\u00e7\u00ff\u0178");
}

}  // namespace
}  // namespace tessary::pdf
