#include "chat/stream/plain_token.hpp"

#include <cstddef>
#include <optional>

#include "base/json/reader.hpp"

// Every check here errs towards refusing: an event this reader turns down costs only the
// general route it would have taken anyway.

namespace tessary::chat::detail {
namespace {

using json::Reader;
using json::ValueKind;

// Whether a "\u" escape of a surrogate may be written in `raw`, the text of a JSON string.
bool may_escape_surrogate(std::string_view raw) {
  for (std::size_t at = raw.find('\\'); at != std::string_view::npos; at = raw.find('\\', at + 1)) {
    if (at + 2 < raw.size() && raw[at + 1] == 'u' && (raw[at + 2] == 'D' || raw[at + 2] == 'd')) {
      return true;
    }
  }
  return false;
}

// Whether `value`, just read, was unescaped into `scratch` rather than viewed in the text.
bool unescaped(std::string_view value, const std::string& scratch) {
  return value.data() == scratch.data();
}

// Keys are read only in their plain form: one that is not plain (written with an escape, or not
// ASCII) or that does not read, the reader's next_plain_key() leaves as kCareful, and the event
// is refused.
using Key = Reader::PlainKey;

// Skips the scalar value ahead; false for an array, an object, a value that does not read or a
// string with a surrogate escape.
bool skip_scalar(Reader& reader) {
  const auto kind = reader.peek();
  if (!kind || *kind == ValueKind::kArray || *kind == ValueKind::kObject) return false;
  const auto raw = reader.skip_value();
  return raw && (*kind != ValueKind::kString || !may_escape_surrogate(*raw));
}

bool read_text(Reader& reader, std::string& scratch, std::string& text) {
  const auto kind = reader.peek();
  if (!kind || *kind != ValueKind::kString) return false;
  const std::size_t start = reader.offset();
  const auto value = reader.read_string(scratch);
  if (!value) return false;
  if (unescaped(*value, scratch) &&
      may_escape_surrogate(reader.text().substr(start, reader.offset() - start))) {
    return false;
  }
  text.assign(*value);
  return true;
}

bool read_payload(Reader& reader, std::string& scratch, std::string& text) {
  if (!reader.begin_object()) return false;
  bool seen_text = false;
  for (;;) {
    std::string_view key;
    const Key next = reader.next_plain_key(key);
    if (next != Key::kKey) return next == Key::kEnd && seen_text;
    if (key == "text") {
      if (seen_text || !read_text(reader, scratch, text)) return false;
      seen_text = true;
    } else if (key == "gatewayKind" || key == "_gateway_kind" || key == "requestId" ||
               !skip_scalar(reader)) {
      return false;
    }
  }
}

bool read_data(Reader& reader, std::string& scratch, std::string& text) {
  if (!reader.begin_object()) return false;
  bool seen_payload = false;
  for (;;) {
    std::string_view key;
    const Key next = reader.next_plain_key(key);
    if (next != Key::kKey) return next == Key::kEnd && seen_payload;
    if (key == "payload") {
      if (seen_payload || !read_payload(reader, scratch, text)) return false;
      seen_payload = true;
    } else if (!skip_scalar(reader)) {
      return false;
    }
  }
}

}  // namespace

bool plain_token_read(std::string_view trimmed, std::string& text) {
  Reader reader(trimmed);
  std::string scratch;  // only ever filled by a string with an escape
  if (!reader.begin_object()) return false;
  bool seen_kind = false;
  bool seen_data = false;
  for (;;) {
    std::string_view key;
    const Key next = reader.next_plain_key(key);
    if (next == Key::kCareful) return false;
    if (next == Key::kEnd) break;
    if (key == "kind") {
      if (seen_kind) return false;
      seen_kind = true;
      const auto kind = reader.peek();
      if (!kind || *kind != ValueKind::kString) return false;
      const auto name = reader.read_string(scratch);
      if (!name || *name != "token" || unescaped(*name, scratch)) return false;
    } else if (key == "data") {
      if (seen_data || !read_data(reader, scratch, text)) return false;
      seen_data = true;
    } else if (!skip_scalar(reader)) {
      return false;
    }
  }
  return seen_kind && seen_data && reader.finish().has_value();
}

}  // namespace tessary::chat::detail
