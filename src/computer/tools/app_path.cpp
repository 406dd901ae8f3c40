/*
 * Decides by text alone whether a path or app identifier has an acceptable form, without touching
 * the file system. Windows text must pass checks on the drive, the ending and each part, while
 * other platforms use a simpler dotted form.
 */
#include "computer/tools/app_path.hpp"

#include "base/text/unicode.hpp"

namespace tessary::computer {
namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool part_valid(std::string_view part) {
  if (part.empty()) return false;
  if (part.front() == ' ' || part.front() == '.' || part.back() == ' ' || part.back() == '.') {
    return false;
  }
  // Decodes whole code points, since a byte-wise test would reject letters outside ASCII.
  std::size_t pos = 0;
  while (pos < part.size()) {
    const char32_t c = text::utf8_decode_at(part, pos);
    const bool allowed = text::is_alphabetic(c) || text::is_numeric(c) || c == U' ' || c == U'.' ||
                         c == U'-' || c == U'_' || c == U'(' || c == U')' || c == U'+';
    if (!allowed) return false;
  }
  return true;
}

bool windows_path_valid(std::string_view text) {
  if (text.size() < 3 || !ascii_letter(text[0]) || text[1] != ':' || text[2] != '\\') {
    return false;
  }
  const std::string_view rest = text.substr(3);
  // Requires something before the ending, so "C:\.exe" fails. Setting bit 0x20 below folds case:
  // 'E' (0x45) becomes 'e' (0x65).
  if (rest.size() <= 4) return false;
  const std::string_view ending = rest.substr(rest.size() - 4);
  if (!(ending[0] == '.' && (ending[1] | 0x20) == 'e' && (ending[2] | 0x20) == 'x' &&
        (ending[3] | 0x20) == 'e')) {
    return false;
  }
  // Needed besides the part check, which allows both characters: "C:\a -b.exe" fails only here.
  if (text.find(" -") != std::string_view::npos) return false;
  // Two backslashes in a row give an empty part, which part_valid refuses.
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rest.find('\\', start);
    const std::string_view part = rest.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part_valid(part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool dotted_identifier(std::string_view text) {
  bool dot = false;
  for (char c : text) {
    if (c == '.') {
      dot = true;
    } else if (!(ascii_letter(c) || ascii_digit(c) || c == '-')) {
      return false;
    }
  }
  // Text without a dot is refused, and so is empty text.
  return dot;
}

}  // namespace

bool app_exe_path_valid(bool windows, std::string_view text) {
  return windows ? windows_path_valid(text) : dotted_identifier(text);
}

}  // namespace tessary::computer
