#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/read_error.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tessary::json {

// A JSON value kept as the text a peer wrote, from its first to its last byte, for values the
// program passes on unchanged: member order, repeated keys, number spellings (1E5, -0, 23-digit
// integers) and white space inside the value all survive, where a Value would rewrite them. The
// text is always exactly one well-formed value.
class RawValue {
 public:
  RawValue() = default;  // null

  // The one value of `text`, white space around it allowed; the reader's error otherwise.
  static std::expected<RawValue, ReadError> read(std::string_view text);
  // A value the program built, written compactly.
  static RawValue of(const Value& value);

  std::string_view text() const { return text_; }
  ValueKind kind() const;
  bool is_null() const { return kind() == ValueKind::kNull; }
  bool is_object() const { return kind() == ValueKind::kObject; }

  // The text of member `key`, its last one when the key repeats (as a Value keeps it); none when
  // this is no object or has no such member.
  std::optional<RawValue> member(std::string_view key) const;
  // The value as a tree, for looking inside it.
  Value tree() const;

  friend bool operator==(const RawValue&, const RawValue&) = default;

 private:
  friend struct ValueReader<RawValue>;
  explicit RawValue(std::string_view checked) : text_(checked) {}

  std::string text_ = "null";
};

// Any value, taken whole as its text (null is the text "null"). From a parsed Value the text is
// that value written compactly: the peer's own spelling is gone by then.
template <>
struct ValueReader<RawValue> {
  static ReadStatus read(Reader& reader, RawValue& out) {
    auto text = reader.skip_value();
    if (!text) return record_detail::fail(std::move(text.error()));
    out.text_.assign(text->data(), text->size());
    return {};
  }
  static ValueStatus from_value(const Value& value, RawValue& out) {
    out = RawValue::of(value);
    return {};
  }
};

}  // namespace tessary::json
