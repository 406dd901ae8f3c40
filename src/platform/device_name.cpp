/*
 * Turns the COMPUTERNAME variable into a name fit to show. The raw value passes a UTF-8 check
 * before the cleaner decodes it character by character, and a label left empty becomes none. The
 * final label is computed once per process.
 */
#include "platform/device_name.hpp"

#include <cstdlib>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessary::platform {
namespace {

constexpr std::size_t kLabelCharacters = 24;

std::optional<std::string_view> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

std::optional<std::string> device_name_of(std::optional<std::string_view> computer_name) {
  if (!computer_name || !text::utf8_validate(*computer_name)) return std::nullopt;
  return std::string(*computer_name);
}

std::optional<std::string> device_name() {
  return device_name_of(environment_value("COMPUTERNAME"));
}

std::string device_label_clean(std::string_view name) {
  std::string kept;
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < name.size() && count < kLabelCharacters) {
    const std::size_t start = pos;
    // Decoding moves pos past the character, so a dropped one still advances the loop, and start
    // to pos spans all its bytes.
    const char32_t c = text::utf8_decode_at(name, pos);
    const bool keep = text::is_alphabetic(c) || text::is_numeric(c) || c == U' ' || c == U'\'' ||
                      c == U'-' || c == U'_';
    if (!keep) continue;
    kept.append(name.substr(start, pos - start));
    ++count;
  }
  // Trimming follows the cut at 24, so a label whose 24th kept character is a space ends up
  // shorter.
  const std::size_t first = kept.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return kept.substr(first, kept.find_last_not_of(' ') - first + 1);
}

std::optional<std::string> device_display_name_of(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string label = device_label_clean(*name);
  if (label.empty()) return std::nullopt;
  return label;
}

std::optional<std::string> device_display_name() {
  // Later changes to the variable are not seen.
  static const std::optional<std::string> label = device_display_name_of(device_name());
  return label;
}

}  // namespace tessary::platform
