/*
 * Builds a pattern that matches a word in either Turkish case, one character at a time. Each
 * character is given an upper and a lower form; where they differ, both go into a bracket class,
 * otherwise the character is written alone, escaped if need be.
 */
#include "masking/turkish/word_pattern.hpp"

#include <string_view>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "masking/turkish/folding.hpp"

namespace tessary::masking {

void append_pattern_escaped(char32_t c, std::string& out) {
  constexpr std::u32string_view kMeta = U"\\.+*?()|[]{}^$#&-~";
  if (kMeta.find(c) != std::u32string_view::npos) out.push_back('\\');
  text::utf8_append(out, c);
}

std::string turkish_word_pattern(std::string_view word) {
  std::string out;
  std::size_t pos = 0;
  while (pos < word.size()) {
    const std::size_t from = pos;
    const char32_t c = text::utf8_decode_at(word, pos);
    char32_t upper;
    if (c == U'ı') {
      upper = U'I';
    } else if (c == U'i') {
      // Unicode's default upper case of "i" is "I", which in Turkish belongs to "ı", so this pair
      // is set by hand.
      upper = U'İ';
    } else {
      std::string mapped;
      text::append_full_uppercase(c, mapped);
      std::size_t first = 0;
      upper = text::utf8_decode_at(mapped, first);
    }
    // Decoding has moved pos past the character, so [from, pos) is exactly its bytes.
    const std::string lower = turkish_lowercase(word.substr(from, pos - from));
    std::size_t lower_end = 0;
    const char32_t lower_first = text::utf8_decode_at(lower, lower_end);
    // Digits and punctuation have equal forms and fall through to the plain branch, as does a
    // character whose lower case is longer than one character.
    if (lower_end == lower.size() && lower_first != upper) {
      out.push_back('[');
      append_pattern_escaped(upper, out);
      append_pattern_escaped(lower_first, out);
      out.push_back(']');
    } else {
      append_pattern_escaped(c, out);
    }
  }
  return out;
}

}  // namespace tessary::masking
