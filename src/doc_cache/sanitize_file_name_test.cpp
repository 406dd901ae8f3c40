#include "doc_cache/sanitize_file_name.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/text/utf8.hpp"

namespace tessary::doc_cache {
namespace {

// The pieces one after the other (GCC 12 warns falsely on chains of string temporaries).
std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view piece : pieces) out.append(piece);
  return out;
}

std::string run(std::size_t n, char c) { return std::string(n, c); }

TEST(SanitizeFileName, ShortNames) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "file"},
      {". . .", "file"},
      {" x?.pdf. ", "x?.pdf"},
      {"a/b\\c:d.txt", "a_b_c_d.txt"},
      {"<|>*\".md", "<|>*\".md"},
      {std::string("a\x01") + "\x7f" + "\xc2\x9f" + "b", "a___b"},
      {"\xc2\xa0rapor\xc5\x9f.docx", "\xc2\xa0rapor\xc5\x9f.docx"},  // U+00A0 is no control
      {"bad\xff.pdf", "bad\xef\xbf\xbd.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

TEST(SanitizeFileName, LongNamesKeepAShortExtensionAndCutTheStem) {
  EXPECT_EQ(sanitize_file_name(cat({run(300, 'a'), ".pdf"})), cat({run(176, 'a'), ".pdf"}));
  // 20 bytes after the last dot: no extension, the whole text is cut.
  EXPECT_EQ(sanitize_file_name(cat({run(279, 'b'), ".", run(20, 'e')})), run(180, 'b'));
  // The cut stem's end is trimmed of the dot that the cut left.
  EXPECT_EQ(sanitize_file_name(cat({run(179, 'b'), ".", run(120, 'e')})), run(179, 'b'));
  // An extension of exactly 17 bytes is kept.
  EXPECT_EQ(sanitize_file_name(cat({run(200, 'c'), ".", run(16, 'x')})),
            cat({run(163, 'c'), ".", run(16, 'x')}));

  // A cut inside a two-byte character backs off to its start; the space before it goes.
  const std::string cut =
      sanitize_file_name(cat({run(174, 'k'), " \xc5\x9f", run(200, 'z'), ".pdf"}));
  EXPECT_TRUE(text::utf8_validate(cut).has_value());
  EXPECT_EQ(cut, cat({run(174, 'k'), ".pdf"}));
}

}  // namespace
}  // namespace tessary::doc_cache
