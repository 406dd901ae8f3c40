/*
 * Builds the one-line cursor label by decoding the agent's name and the intent to scalars,
 * splitting each into words and capping each by its own limits, and only then joining them, so the
 * separator counts towards neither limit.
 */
#include "computer/cursor_label.hpp"

#include <vector>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessary::computer {
namespace {

// A zero-width space between "three" and "four" thus splits them into two words instead of running
// them together.
bool becomes_space(char32_t c) {
  return text::is_control(c) || c == 0xAD || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace

std::string label_text_clean(std::string_view text, std::size_t max_chars, std::size_t max_words) {
  // Words as scalar lists; a replaced character is white space like any other.
  std::vector<std::u32string> words;
  std::u32string word;
  // utf8_decode_at moves pos past the character it reads, so the loop has no step of its own.
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = text::utf8_decode_at(text, pos);
    if (becomes_space(c) || text::is_white_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      if (words.size() >= max_words) break;
    } else {
      word.push_back(c);
    }
  }
  // The text's last word may have no white space after it to end it; after the break above, word
  // is empty and nothing is added.
  if (!word.empty() && words.size() < max_words) words.push_back(std::move(word));

  std::u32string joined;
  for (const std::u32string& w : words) {
    if (!joined.empty()) joined.push_back(U' ');
    joined += w;
  }
  if (joined.size() > max_chars) joined.resize(max_chars);
  while (!joined.empty() && joined.back() == U' ') joined.pop_back();

  std::string out;
  for (const char32_t c : joined) text::utf8_append(out, c);
  return out;
}

std::string cursor_label_text(const std::optional<std::string>& agent,
                              const std::optional<std::string>& intent) {
  std::string label = agent ? label_text_clean(*agent, 40, 8) : std::string();
  if (label.empty()) label = kCursorLabelDefault;
  if (intent) {
    const std::string cleaned = label_text_clean(*intent, 60, 6);
    if (!cleaned.empty()) label += " \u00b7 " + cleaned;
  }
  return label;
}

}  // namespace tessary::computer
