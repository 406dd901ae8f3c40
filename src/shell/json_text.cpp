/*
 * Turns text into a JSON string and back, using the base JSON writer and reader.
 */
#include "shell/json_text.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"

namespace tessary::shell::detail {

std::string json_quote(std::string_view text) {
  std::string out;
  json::write_string(out, text::utf8_lossy(text));
  return out;
}

std::optional<std::string> json_string_value(std::string_view json_text) {
  json::Reader reader(json_text);
  auto kind = reader.peek();
  if (!kind || *kind != json::ValueKind::kString) return std::nullopt;
  std::string scratch;
  auto value = reader.read_string(scratch);
  // Anything left after the string makes finish() fail, so `"a" 1` gives none and not a.
  if (!value || !reader.finish()) return std::nullopt;
  return std::string(*value);
}

}  // namespace tessary::shell::detail
