/*
 * Uses Reader to check a text once and keep the exact bytes of its value. Looking inside later
 * scans or parses those bytes again, since no tree is stored.
 */
#include "base/json/raw_value.hpp"

#include <utility>

#include "base/json/writer.hpp"

namespace tessary::json {

std::expected<RawValue, ReadError> RawValue::read(std::string_view text) {
  Reader reader(text);
  auto value = reader.skip_value();
  if (!value) return std::unexpected(std::move(value.error()));
  // For "1 2" the skip takes "1", and this step refuses the rest.
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return RawValue(*value);
}

RawValue RawValue::of(const Value& value) {
  RawValue out;
  out.text_ = to_json(value);
  return out;
}

ValueKind RawValue::kind() const {
  // Only a moved-from value has no text.
  return Reader(text_).peek().value_or(ValueKind::kNull);
}

std::optional<RawValue> RawValue::member(std::string_view key) const {
  if (!is_object()) return std::nullopt;
  const std::optional<std::size_t> offset = find_member(text_, key);
  if (!offset) return std::nullopt;
  // The offset is that of the member's value, so the skip yields exactly its text.
  Reader reader(text_, *offset);
  auto value = reader.skip_value();
  if (!value) return std::nullopt;
  return RawValue(*value);
}

Value RawValue::tree() const {
  auto value = parse(text_);
  return value ? std::move(*value) : Value();
}

}  // namespace tessary::json
