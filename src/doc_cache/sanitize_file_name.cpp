/*
 * Turns any byte string into a bounded file name in three passes. The text is first repaired to
 * valid UTF-8 and its unwanted characters replaced, then both ends are trimmed, and only a result
 * that is still too long is split into stem and extension and shortened.
 */
#include "doc_cache/sanitize_file_name.hpp"

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessary::doc_cache {
namespace {

bool is_replaced(char32_t c) { return c == '/' || c == '\\' || c == ':' || text::is_control(c); }

bool is_trimmed(char c) { return c == '.' || c == ' '; }

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && is_trimmed(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_trimmed(text.front())) text.remove_prefix(1);
  return trim_end(text);
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  // Repair comes before measuring because it can lengthen the name: one bad byte becomes the three
  // bytes of U+FFFD.
  const std::string valid = text::utf8_lossy(name);
  std::string replaced;
  replaced.reserve(valid.size());
  for (std::size_t pos = 0; pos < valid.size();) {
    const std::size_t start = pos;
    const char32_t c = text::utf8_decode_at(valid, pos);
    if (is_replaced(c)) {
      replaced += '_';
    } else {
      replaced.append(valid, start, pos - start);
    }
  }
  const std::string_view trimmed = trim(replaced);
  if (trimmed.empty()) return "file";
  if (trimmed.size() <= kFileNameMaxBytes) return std::string(trimmed);

  std::string_view stem = trimmed;
  std::string_view extension;
  if (const std::size_t dot = trimmed.rfind('.');
      dot != std::string_view::npos && dot != 0 &&
      trimmed.size() - dot <= kFileNameMaxExtensionBytes) {
    stem = trimmed.substr(0, dot);
    extension = trimmed.substr(dot);
  }
  // The extension has at most 17 bytes, so the subtraction cannot wrap; ".pdf" leaves 180 - 4 =
  // 176 bytes for the stem.
  std::size_t cut = std::min(stem.size(), kFileNameMaxBytes - extension.size());
  while (cut > 0 && !text::is_char_boundary(stem, cut)) --cut;
  std::string out(trim_end(stem.substr(0, cut)));
  out += extension;
  return out;
}

}  // namespace tessary::doc_cache
