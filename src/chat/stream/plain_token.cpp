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

// The members of the payload from the reader on, up to its closing brace; `seen_text` when its
// text has been read already.
bool payload_members(Reader& reader, std::string& scratch, std::string& text, bool seen_text) {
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

// The members of the envelope's "data", as payload_members() does the payload's.
bool data_members(Reader& reader, std::string& scratch, std::string& text, bool seen_payload) {
  for (;;) {
    std::string_view key;
    const Key next = reader.next_plain_key(key);
    if (next != Key::kKey) return next == Key::kEnd && seen_payload;
    if (key == "payload") {
      if (seen_payload || !reader.begin_object() ||
          !payload_members(reader, scratch, text, false)) {
        return false;
      }
      seen_payload = true;
    } else if (!skip_scalar(reader)) {
      return false;
    }
  }
}

// The members of the envelope, as payload_members() does the payload's.
bool envelope_members(Reader& reader, std::string& scratch, std::string& text, bool seen_kind,
                      bool seen_data) {
  for (;;) {
    std::string_view key;
    const Key next = reader.next_plain_key(key);
    if (next != Key::kKey) return next == Key::kEnd && seen_kind && seen_data;
    if (key == "kind") {
      if (seen_kind) return false;
      seen_kind = true;
      const auto kind = reader.peek();
      if (!kind || *kind != ValueKind::kString) return false;
      const auto name = reader.read_string(scratch);
      if (!name || *name != "token" || unescaped(*name, scratch)) return false;
    } else if (key == "data") {
      if (seen_data || !reader.begin_object() || !data_members(reader, scratch, text, false)) {
        return false;
      }
      seen_data = true;
    } else if (!skip_scalar(reader)) {
      return false;
    }
  }
}

// How the service writes a token event's envelope up to the text: read as one comparison, the
// reader then goes on inside the payload with the kind, the data and the payload opened.
constexpr std::string_view kTokenHead = R"({"kind":"token","data":{"payload":{"text":)";

}  // namespace

bool plain_token_read(std::string_view trimmed, std::string& text) {
  std::string scratch;  // only ever filled by a string with an escape
  if (trimmed.starts_with(kTokenHead)) {
    // Nesting is not tracked from here on, which only scalars could need.
    Reader reader(trimmed, kTokenHead.size());
    return read_text(reader, scratch, text) && payload_members(reader, scratch, text, true) &&
           data_members(reader, scratch, text, true) &&
           envelope_members(reader, scratch, text, true, true) && reader.finish().has_value();
  }
  Reader reader(trimmed);
  return reader.begin_object() && envelope_members(reader, scratch, text, false, false) &&
         reader.finish().has_value();
}

}  // namespace tessary::chat::detail
