/*
 * Helpers that read optional strings as views and build errors placed where a caller needs them.
 * read_borrowed() looks at the kind of the value ahead, then takes a null, takes a string, or
 * passes any other kind to mismatch(). Errors about a key are placed by walking back from the
 * reader's offset, without moving the reader itself.
 */
#include "chat/stream/text_read.hpp"

#include <functional>
#include <utility>

#include "base/json/value.hpp"
#include "base/json/what.hpp"

namespace tessary::chat::detail {

// `kind` must be what peek() gave for the value ahead. The value is consumed before it is refused,
// so a malformed one reports its own read error instead of a wrong type.
json::ReadError mismatch(json::Reader& reader, json::ValueKind kind, std::string_view expected) {
  std::string what;
  switch (kind) {
    case json::ValueKind::kNull: {
      if (auto done = reader.read_null(); !done) return std::move(done.error());
      what = "null";
      break;
    }
    case json::ValueKind::kBool: {
      auto value = reader.read_bool();
      if (!value) return std::move(value.error());
      what = *value ? "boolean `true`" : "boolean `false`";
      break;
    }
    case json::ValueKind::kNumber: {
      auto number = reader.read_number();
      if (!number) return std::move(number.error());
      what = json::describe_number(*number);
      break;
    }
    case json::ValueKind::kString: {
      std::string scratch;
      auto text = reader.read_string(scratch);
      if (!text) return std::move(text.error());
      what = json::describe_string(*text);
      break;
    }
    case json::ValueKind::kArray:
    case json::ValueKind::kObject: {
      if (auto skipped = reader.skip_value(); !skipped) return std::move(skipped.error());
      what = kind == json::ValueKind::kArray ? "sequence" : "map";
      break;
    }
  }
  return reader.error_here(json::invalid_type(what, expected));
}

// Steps back over white space, the colon and white space again. With the text {"a" : 1 the reader
// stands at offset 6 after the colon, and the error goes to offset 4, right after the quote.
json::ReadError error_after_key(const json::Reader& reader, std::string message) {
  const std::string_view text = reader.text();
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t end = reader.offset();
  while (end > 0 && is_space(text[end - 1])) --end;
  if (end > 0 && text[end - 1] == ':') --end;
  while (end > 0 && is_space(text[end - 1])) --end;
  return json::Reader(text, end).error_here(std::move(message));
}

json::ReadError duplicate_field(const json::Reader& reader, std::string_view key) {
  std::string message = "duplicate field `";
  message.append(key);
  message.push_back('`');
  return error_after_key(reader, std::move(message));
}

// std::less_equal orders pointers into unrelated buffers too, where the built-in <= gives no
// specified result.
bool is_borrowed(const json::Reader& reader, std::string_view view) {
  const std::string_view text = reader.text();
  const std::less_equal<const char*> le;
  return le(text.data(), view.data()) && le(view.data() + view.size(), text.data() + text.size());
}

std::string not_borrowed(std::string_view unescaped) {
  return json::invalid_type(json::describe_string(unescaped), "a borrowed string");
}

std::optional<json::ReadError> read_borrowed(json::Reader& reader,
                                             std::optional<std::string_view>& out) {
  auto kind = reader.peek();
  if (!kind) return std::move(kind.error());
  if (*kind == json::ValueKind::kNull) {
    if (auto done = reader.read_null(); !done) return std::move(done.error());
    out.reset();
    return std::nullopt;
  }
  if (*kind != json::ValueKind::kString) return mismatch(reader, *kind, "a borrowed string");
  std::string scratch;
  auto text = reader.read_string(scratch);
  if (!text) return std::move(text.error());
  // Unescaped text lives in `scratch`, which dies on return, so a view of it must not reach `out`.
  if (!is_borrowed(reader, *text)) return reader.error_here(not_borrowed(*text));
  out.emplace(text->data(), text->size());
  return std::nullopt;
}

}  // namespace tessary::chat::detail
