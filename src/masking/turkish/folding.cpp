#include "masking/turkish/folding.hpp"

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessary::masking {

namespace {

// The full lower-case mapping of a single character is its simple mapping for every character
// but U+0130, which is taken care of first.
template <bool kFold>
char32_t lower_char(char32_t c) {
  if (c == U'I') return kFold ? U'i' : U'\u0131';
  if (c == U'\u0130' || (kFold && c == U'\u0131')) return U'i';
  return text::simple_lowercase(c);
}

std::size_t utf8_width(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// The output is sized exactly before it is written: a buffer that grew would leave a partial
// copy of the (often personal) text behind in freed memory.
template <bool kFold>
std::string lower(std::string_view text) {
  std::size_t size = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80 && b != 'I') {
      ++size;
      ++pos;
    } else {
      size += utf8_width(lower_char<kFold>(text::utf8_decode_at(text, pos)));
    }
  }
  std::string out;
  out.reserve(size);
  for (std::size_t pos = 0; pos < text.size();) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80 && b != 'I') {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++pos;
    } else {
      text::utf8_append(out, lower_char<kFold>(text::utf8_decode_at(text, pos)));
    }
  }
  return out;
}

}  // namespace

std::string turkish_lowercase(std::string_view text) { return lower<false>(text); }

std::string turkish_fold(std::string_view text) { return lower<true>(text); }

}  // namespace tessary::masking
