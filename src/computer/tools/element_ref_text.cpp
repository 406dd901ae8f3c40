/*
 * Checks the text of an element reference from left to right and returns only the snapshot id
 * inside it.
 */
#include "computer/tools/element_ref_text.hpp"

#include "base/text/percent.hpp"

namespace tessary::computer {

std::optional<std::string_view> element_ref_parse(std::string_view text) {
  if (!text.starts_with('@')) return std::nullopt;
  text.remove_prefix(1);
  // The first colon ends the id, so "@a:e1:e2" is rejected at the digit test.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view id = text.substr(0, colon);
  if (id.empty() || id.size() > kSnapshotIdMaxBytes || !text::stream_id_is_valid(id)) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with('e')) return std::nullopt;
  rest.remove_prefix(1);
  // The number is never converted, so it cannot overflow, and leading zeros pass.
  if (rest.empty() || rest.size() > kElementNumberMaxDigits) return std::nullopt;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return id;
}

}  // namespace tessary::computer
