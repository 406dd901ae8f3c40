#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "masking/turkish/cue_near.hpp"
#include "masking/turkish/folding.hpp"
#include "masking/turkish/stop_words.hpp"
#include "masking/turkish/word_pattern.hpp"

namespace tessary::masking {
namespace {

TEST(TurkishLowercase, MapsDottedAndDotlessCapitals) {
  EXPECT_EQ(turkish_lowercase("İSTANBUL"), "istanbul");
  EXPECT_EQ(turkish_lowercase("ISPARTA"), "ısparta");
  EXPECT_EQ(turkish_lowercase("ÇAĞRI Öz"), "çağrı öz");
  EXPECT_EQ(turkish_fold("KARTI"), "karti");
  EXPECT_EQ(turkish_fold("kartı"), "karti");
  EXPECT_EQ(turkish_fold("KREDİ KARTI"), "kredi karti");
}

// The result of a lower-casing that grows the text ("I" becomes two bytes) is allocated once, at
// its final size: a buffer that grew would free a partial copy of the original unwiped.
TEST(TurkishLowercase, AGrowingResultIsAllocatedOnceAtItsFinalSize) {
  const std::string in = std::string(90, 'a') + std::string(10, 'I');
  for (const std::string& out : {turkish_lowercase(in), turkish_fold(in + "İ")}) {
    EXPECT_EQ(out.capacity(), out.size());
  }
  EXPECT_EQ(turkish_lowercase(in).size(), 110u);
}

// Every other character maps to its full lower-case mapping, taken from ICU one character at a
// time.
TEST(TurkishLowercase, EqualsTheFullMappingOnEveryOtherCodePoint) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c == U'I' || c == U'\u0130') continue;
    std::string in;
    text::utf8_append(in, c);
    std::string want;
    text::append_full_lowercase(c, want);
    ASSERT_EQ(turkish_lowercase(in), want) << "U+" << std::hex << static_cast<unsigned>(c);
  }
}

struct CueCase {
  std::string name;
  std::string text;
  std::size_t start;
  std::size_t end;
  std::vector<std::string_view> cues;
  bool want;
};

TEST(CueNear, Window) {
  const std::string span = "12345678901";
  const std::string pad39(39, 'x');
  const std::vector<CueCase> cases = {
      // "tckn" + one byte: the cue begins 40 bytes before the span.
      {"cue 40 bytes before", "tckn " + std::string(35, '.') + span, 40, 51, {"tckn"}, true},
      {"cue 41 bytes before", "tckn " + std::string(36, '.') + span, 41, 52, {"tckn"}, false},
      // A two-byte "ş" straddles the low end: the window widens back to its start, so the cue
      // right after it is at the window's second character and a letter precedes it.
      {"letter before cue at the widened edge",
       "ştckn" + std::string(35, '.') + span,
       41,
       52,
       {"tckn"},
       false},
      // Same, but the window's low end falls on the two-byte character's second byte only when
      // it starts one byte earlier; then the cue is still preceded by the letter.
      {"cue at window start after outside letter",
       "xtckn" + std::string(36, '.') + span,
       41,
       52,
       {"tckn"},
       true},
      {"cue after a letter", "xtckn " + span, 6, 17, {"tckn"}, false},
      {"long cue inside a word", "ast.c. kimlik " + span, 14, 25, {"t.c. kimlik"}, true},
      {"cue after the span", span + " IBAN'ı", 0, 11, {"iban"}, true},
      {"cue end is not tested", span + " ibanı", 0, 11, {"iban"}, true},
      {"folded capitals", "KREDİ KARTI " + span, 14, 25, {"kredi kartı"}, true},
      {"empty cue is skipped", span, 0, 11, {""}, false},
      {"cue after a digit", "9tckn " + span, 6, 17, {"tckn"}, false},
      {"long cue past the high end", span + pad39 + "t.c. kimlik", 0, 11, {"t.c. kimlik"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cue_near(c.text, c.start, c.end, c.cues), c.want) << c.name;
  }
}

TEST(TurkishWordPattern, WritesCaseClassesAndEscapes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ve", "[Vv][Ee]"},
      {"şti", "[Şş][Tt][İi]"},
      {"d.t.", "[Dd]\\.[Tt]\\."},
      {"İşçi", "[İi][Şş][Çç][İi]"},
      {"küme evleri", "[Kk][Üü][Mm][Ee] [Ee][Vv][Ll][Ee][Rr][İi]"},
      {"ı", "[Iı]"},
      {"a-b", "[Aa]\\-[Bb]"},
      {"12", "12"},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(turkish_word_pattern(word), want) << word;
}

TEST(NameStopWords, EntriesAndLongPrefixes) {
  EXPECT_EQ(kNameStopWords.size(), 157u);
  const std::pair<std::string_view, bool> cases[] = {
      {"Mahkemesi", true}, {"mahkemesinin", true}, {"davacılar", true}, {"bunlar", false},
      {"BU", true},        {"Av", true},           {"Mehmet", false},   {"İCRA", true},
      {"ICRA", false},     {"Ocak", true},         {"nisan", false},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(is_name_stop_word(word), want) << word;
}

}  // namespace
}  // namespace tessary::masking
