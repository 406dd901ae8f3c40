#include "computer/tools/text_match.hpp"

#include <algorithm>

#include "base/text/normalize.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessary::computer {
namespace {

constexpr std::size_t kNormaliseLimit = 256;

std::string unicode_lower(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    text::append_full_lowercase(text::utf8_decode_at(text, pos), out);
  }
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::vector<std::string> text_normalise(std::string_view text) {
  const std::string composed = text::nfkc(text).value_or(std::string(text));
  std::string lowered;
  std::size_t count = 0;
  int lower_run = 0;  // lower-case letters immediately before
  for (std::size_t pos = 0; pos < composed.size() && count < kNormaliseLimit; ++count) {
    const char32_t c = text::utf8_decode_at(composed, pos);
    if (text::is_uppercase_letter(c) && lower_run >= 2) lowered.push_back(' ');
    lower_run = text::is_lowercase_letter(c) ? lower_run + 1 : 0;
    if (c == U'I' || c == U'\u0130' || c == U'\u0131') {
      lowered.push_back('i');
    } else {
      text::append_full_lowercase(c, lowered);
    }
  }
  std::vector<std::string> words;
  std::string word;
  for (std::size_t pos = 0; pos < lowered.size();) {
    const std::size_t at = pos;
    const char32_t c = text::utf8_decode_at(lowered, pos);
    if (text::is_alphabetic(c) || text::is_numeric(c)) {
      word.append(lowered, at, pos - at);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool app_names_match(std::string_view a, std::string_view b) {
  std::string x = unicode_lower(a);
  std::string y = unicode_lower(b);
  for (std::string* name : {&x, &y}) {
    if (name->ends_with(".exe")) name->resize(name->size() - 4);
  }
  return x == y;
}

bool app_name_eq_ascii(std::string_view name, const std::optional<std::string>& other) {
  return other && other->size() == name.size() &&
         std::equal(name.begin(), name.end(), other->begin(),
                    [](char p, char q) { return ascii_lower(p) == ascii_lower(q); });
}

}  // namespace tessary::computer
