#include "shell/label_pattern.hpp"

#include <cstddef>

namespace tessary::shell {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The index just past the code point that starts at `i`.
std::size_t next_code_point(std::string_view text, std::size_t i) {
  ++i;
  while (i < text.size() && is_continuation(text[i])) ++i;
  return i;
}

}  // namespace

bool label_matches(std::string_view pattern, std::string_view label) {
  constexpr std::size_t kNoStar = std::string_view::npos;
  std::size_t p = 0;
  std::size_t l = 0;
  std::size_t star = kNoStar;  // pattern index of the last `*` seen
  std::size_t star_label = 0;  // where in `label` that `*` currently stops
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_label = l;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      l = next_code_point(label, l);
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != kNoStar) {
      // Let the last `*` swallow one more code point and retry from there.
      star_label = next_code_point(label, star_label);
      l = star_label;
      p = star + 1;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace tessary::shell
