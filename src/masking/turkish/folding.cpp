#include "masking/turkish/folding.hpp"

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessary::masking {

namespace {

// The full lower-case mapping of a single character is its simple mapping for every character
// but U+0130, which is taken care of first.
template <bool kFold>
std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      ++pos;
      if (b == 'I') {
        out += kFold ? "i" : "\xC4\xB1";
      } else {
        out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      }
      continue;
    }
    const char32_t c = text::utf8_decode_at(text, pos);
    if (c == U'\u0130') {
      out.push_back('i');
    } else if (kFold && c == U'\u0131') {
      out.push_back('i');
    } else {
      text::utf8_append(out, text::simple_lowercase(c));
    }
  }
  return out;
}

}  // namespace

std::string turkish_lowercase(std::string_view text) { return lower<false>(text); }

std::string turkish_fold(std::string_view text) { return lower<true>(text); }

}  // namespace tessary::masking
