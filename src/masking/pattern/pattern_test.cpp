/*
 * Tests the translator and the searches built on it. The translator cases compare the exact PCRE2
 * text for accepted sources and expect a refusal for the rest; the word and space classes are then
 * compared with the text predicates over the whole code point range. The search tests compare byte
 * spans, mostly through spans_of, and cover resuming, limits, long runs, sharing across threads
 * and failing compilations.
 */
#include "masking/pattern/pattern.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "masking/pattern/translate.hpp"

namespace tessary::masking {
namespace {

// The word class spelled out, not taken from the translator's own constant, so a change there
// makes these cases fail.
const std::string kW = "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]";

// In the first case the class after the first \b holds only digits, so a lookbehind suffices; the
// last \b has a sure digit before it and gets the lookahead. A hyphen is no word character, so -\b
// keeps both halves.
TEST(TranslatePattern, WritesPcre2Forms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // A boundary next to a sure word character needs one half only.
      {R"(\b[1-9][0-9]{10}\b)", "(?<!" + kW + ")[1-9][0-9]{10}(?!" + kW + ")"},
      {R"(x\b)", "x(?!" + kW + ")"},
      {R"(-\b)", "\\-(?:(?<=" + kW + ")(?!" + kW + ")|(?<!" + kW + ")(?=" + kW + "))"},
      {R"(\w+)", kW + "+"},
      {R"([\w.]*)", "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}\\.]*"},
      {R"([^\w])", "[^\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]"},
      {R"(\d{2}[\dLM])", "\\p{Nd}{2}[\\p{Nd}LM]"},
      {R"(\s)",
       "[\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
       "\\x{202F}\\x{205F}\\x{3000}]"},
      {R"(^a|b$)", "\\Aa|b\\z"},
      {R"((?-u:\b)\d)",
       "(?:(?<=[0-9A-Za-z_])(?![0-9A-Za-z_])|(?<![0-9A-Za-z_])(?=[0-9A-Za-z_]))"
       "\\p{Nd}"},
      {R"((?-u:\b)[0-9])", "(?<![0-9A-Za-z_])[0-9]"},
      // Caseless: the ASCII boundary stays unfolded, and k may match the Kelvin sign.
      {R"((?i)(?-u:\b)[A-Z])",
       "(?i)(?:(?<=(?-i)[0-9A-Za-z_])(?!(?-i)[0-9A-Za-z_])|(?<!(?-i)[0-9A-Za-z_])(?=(?-i)[0-9A-Za-"
       "z_]))[A-Z]"},
      {R"((?i)(?-u:\b)[0-9])", "(?i)(?<!(?-i)[0-9A-Za-z_])[0-9]"},
      {R"(\b(?:1[1-9]|2[0-6]))", "(?<!" + kW + ")(?:1[1-9]|2[0-6])"},
      {R"((?<![0-9A-Za-z+])(a)(?![0-9]))", "(?<![0-9A-Za-z\\+])(a)(?![0-9])"},
      {R"([ \t]*\r?\n[.\-])", "[ \\t]*\\r?\\n[\\.\\-]"},
      {R"(\p{Lu}[Şş]\.)", "\\p{Lu}[Şş]\\."},
  };
  for (const auto& [source, want] : cases) {
    auto got = translate_pattern(source);
    ASSERT_TRUE(got) << source << ": " << got.error();
    EXPECT_EQ(*got, want) << source;
  }
}

// Refusal keeps a construct from reaching PCRE2 with another meaning. Some are refused for their
// place or values only: (?i) is accepted at the very start but not in x(?i)y, and {2,1} has its
// bounds reversed.
TEST(TranslatePattern, RefusesOtherConstructs) {
  for (const char* source :
       {R"(a.b)", R"(\B)", R"((?P<n>a))", R"(a*?)", R"(\1)", R"([a)", R"((a)", R"(a))", R"(\p{L})",
        R"(x(?i)y)", R"(\bx{2,1})", R"(\b*)", R"(\z)", R"(a++)"}) {
    EXPECT_FALSE(translate_pattern(source)) << source;
  }
}

// True when the first match covers the whole encoded character. c must not be a surrogate: make
// would return nothing and the dereference below would have no Subject. A failed search counts as
// no match.
bool matches_alone(const Pattern& p, char32_t c) {
  std::string s;
  text::utf8_append(s, c);
  auto subject = Subject::make(s);
  auto m = p.find_at(*subject, 0);
  return m && *m && (*m)->start == 0 && (*m)->end == s.size();
}

// PCRE2 10.42 knows Unicode 14, ICU 72 Unicode 15: these word characters, new in 15 (Kannada,
// Lao and Arabic additions, Kawi, Egyptian format controls, Cyrillic modifiers, Nag Mundari,
// CJK extension H ...), are word characters for ICU only.
bool new_in_unicode_15(char32_t c) {
  // Both ends belong to a range. Under a PCRE2 that knows these characters \w would match them,
  // and the comparison below would fail until they leave this table.
  static const std::pair<char32_t, char32_t> kRanges[] = {
      {0x0CF3, 0x0CF3},   {0x0ECE, 0x0ECE},   {0x10EFD, 0x10EFF}, {0x1123F, 0x11241},
      {0x11F00, 0x11F10}, {0x11F12, 0x11F3A}, {0x11F3E, 0x11F42}, {0x11F50, 0x11F59},
      {0x1342F, 0x1342F}, {0x13440, 0x13455}, {0x1B132, 0x1B132}, {0x1B155, 0x1B155},
      {0x1DF25, 0x1DF2A}, {0x1E030, 0x1E06D}, {0x1E08F, 0x1E08F}, {0x1E4D0, 0x1E4F9},
      {0x2B739, 0x2B739}, {0x31350, 0x323AF},
  };
  for (const auto& [lo, hi] : kRanges) {
    if (c >= lo && c <= hi) return true;
  }
  return false;
}

TEST(TranslatePattern, WordAndSpaceClassesEqualTheUnicodePredicates) {
  const Pattern word = Pattern::compile_or_panic("w", R"(\w)");
  const Pattern space = Pattern::compile_or_panic("s", R"(\s)");
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // The unary plus turns c into an integer, so the stream prints its hexadecimal value.
    ASSERT_EQ(matches_alone(word, c), text::is_word_char(c) && !new_in_unicode_15(c))
        << std::hex << +c;
    ASSERT_EQ(matches_alone(space, c), text::is_white_space(c)) << std::hex << +c;
  }
}

// An error also returns an empty list, but the expectation has then already failed the test. Spans
// are byte offsets, start included and end not.
std::vector<std::pair<std::size_t, std::size_t>> spans_of(const Pattern& p, std::string_view text) {
  auto subject = Subject::make(text);
  auto found = p.find_all(*subject);
  EXPECT_TRUE(found);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (found) {
    for (const Match& m : *found) out.emplace_back(m.start, m.end);
  }
  return out;
}

TEST(Pattern, UnicodeSemantics) {
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  // "İSTANBUL" with İ written as I + U+0307 is one word.
  EXPECT_EQ(spans_of(Pattern::compile_or_panic("t", R"(\b\w+\b)"), "I\xCC\x87STANBUL x"),
            (Spans{{0, 10}, {11, 12}}));
  // A Unicode boundary does not see a number glued to Hangul; the ASCII one does.
  const std::string glued =
      "\xEB\xB2\x88\xED\x98\xB8"
      "123456";  // 번호123456
  // The two syllables take 3 bytes each, so the digits span 6 to 12. The literal above is split
  // because a \x escape would otherwise swallow the digits after it.
  EXPECT_TRUE(spans_of(Pattern::compile_or_panic("t", R"(\b[0-9]{6}\b)"), glued).empty());
  EXPECT_EQ(spans_of(Pattern::compile_or_panic("t", R"((?-u:\b)[0-9]{6}(?-u:\b))"), glued),
            (Spans{{6, 12}}));
  // Caseless: k matches the Kelvin sign; İ and ı match only themselves.
  const Pattern k = Pattern::compile_or_panic("t", R"((?i)k)");
  EXPECT_EQ(spans_of(k,
                     "\xE2\x84\xAA"
                     "k"),
            (Spans{{0, 3}, {3, 4}}));
  EXPECT_TRUE(spans_of(Pattern::compile_or_panic("t", R"((?i)i)"), "\xC4\xB0\xC4\xB1").empty());
  // $ is the end of the text only, not before a final line break.
  EXPECT_TRUE(spans_of(Pattern::compile_or_panic("t", R"(a$)"), "a\n").empty());
  // \d takes other scripts' digits; [0-9] does not.
  EXPECT_EQ(spans_of(Pattern::compile_or_panic("t", R"(\d+)"), "\xD9\xA1\xD9\xA2"),
            (Spans{{0, 4}}));
  // \s takes U+0085 and the no-break space but not U+180E.
  EXPECT_EQ(spans_of(Pattern::compile_or_panic("t", R"(\s)"), "\xC2\x85\xC2\xA0\xE1\xA0\x8E"),
            (Spans{{0, 2}, {2, 4}}));
}

// Bytes 0-2, 3-5 and 6-8 match. In 789, 78 is followed by a digit and 89 is preceded by one, so
// neither counts. A text without a match gives an empty list, not an error.
TEST(Pattern, FindsResumeAtThePreviousEndAndSeeTheTextBefore) {
  const Pattern p = Pattern::compile_or_panic("t", R"((?<![0-9])([0-9]{2})(?![0-9]))");
  auto subject = Subject::make("12 34\n56 789");
  auto found = p.find_all(*subject);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[1].start, 3u);
  EXPECT_EQ((*found)[2].group1, (std::pair<std::size_t, std::size_t>{6, 8}));
  EXPECT_EQ(spans_of(p, "a"), (std::vector<std::pair<std::size_t, std::size_t>>{}));
}

// The bitmap marks the bytes a match can begin with, which lets PCRE2 skip hopeless start
// positions. Pattern does not expose its code, so the translated text is compiled again here.
TEST(Pattern, KeepsTheStartBitmapOptimisation) {
  const Pattern p = Pattern::compile_or_panic("t", R"(\b[1-9][0-9]{10}\b)");
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.compiled().data()), p.compiled().size(),
                    PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  ASSERT_NE(code, nullptr);
  const std::uint8_t* bitmap = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_FIRSTBITMAP, &bitmap);
  EXPECT_NE(bitmap, nullptr);
  pcre2_code_free(code);
}

// A run of 40 a's can be split among the nested repetitions in 2^39 ways, and no b or c follows,
// so backtracking meets the limit of 1,000,000 + 64 * 40 = 1,002,560. With a single required
// letter PCRE2 could notice its absence and answer no match at once.
TEST(Pattern, ALimitHitIsAnErrorNotNoMatch) {
  const Pattern p = Pattern::compile_or_panic("nested", R"((?:a+)+[bc])");
  const std::string text(40, 'a');
  auto subject = Subject::make(text);
  auto found = p.find_all(*subject);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().pattern, "nested");
  EXPECT_EQ(found.error().to_string(), "pattern nested: match limit exceeded");
}

// Long runs of what the detectors look at stay far below the limits: a sixteenth of them is
// still enough.
TEST(Pattern, StressRunsStayFarBelowTheLimits) {
  // This is 62,500 + 4 per byte: a run of 100,000 bytes gets 462,500 instead of 7,400,000.
  const MatchLimits tight{MatchLimits{}.base / 16, MatchLimits{}.per_byte / 16};
  const std::string runs[] = {std::string(100'000, '7'), std::string(100'000, 'K'),
                              std::string(100'000, ' '), [] {
                                std::string s;
                                while (s.size() < 100'000) s += "Ahmet ";
                                return s;
                              }()};
  const char* sources[] = {
      R"(\b[1-9][0-9]{10}\b)", R"([0-9][0-9 .\-]{9,22}[0-9])", R"(\b[0-9](?:[ \-]?[0-9]){12,18}\b)",
      R"(\p{Lu}\w*(?:(?:[ \t]+|[ \t]*\r?\n[ \t]*)\p{Lu}\w*){0,4})",
      R"((?:(?:[0-9]{1,3}\.|\p{Lu}\w*)(?:[ \t]+|[ \t]*\r?\n[ \t]*)){1,6}(?:x))"};
  for (const char* source : sources) {
    const Pattern p = Pattern::compile_or_panic("stress", source);
    for (const std::string& run : runs) {
      auto subject = Subject::make(run);
      // Only an error fails here; a run with no match passes.
      EXPECT_TRUE(p.find_all(*subject, tight)) << source << " on " << run.substr(0, 6);
    }
  }
}

TEST(Pattern, CountsCompilationsAndSharesOnePatternAcrossThreads) {
  // The counter covers the whole process, so only its growth can be tested.
  const std::uint64_t before = pattern_compile_count();
  const Pattern p = Pattern::compile_or_panic("t", R"(\b\w+\b)");
  EXPECT_EQ(pattern_compile_count(), before + 1);
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "kelime" + std::to_string(i) + " ";
  const auto want = spans_of(p, text);
  std::vector<std::thread> threads;
  std::vector<char> same(8);  // one byte each: vector<bool> would share words across threads
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] { same[t] = spans_of(p, text) == want; });
  }
  for (auto& t : threads) t.join();
  for (char s : same) EXPECT_TRUE(s);
  EXPECT_EQ(pattern_compile_count(), before + 1);
}

TEST(Pattern, CompileFailureIsReported) {
  EXPECT_FALSE(Pattern::try_compile("bad", R"(a.b)"));
  // The statement runs in a child process, and the message it leaves on standard error must
  // contain the id.
  EXPECT_DEATH(Pattern::compile_or_panic("bad-id", R"((a)"), "bad-id");
}

}  // namespace
}  // namespace tessary::masking
