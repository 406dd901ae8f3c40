/*
 * Finds an event's kind and the exact text of its payload in one forward pass, without building a
 * parsed value. The public functions run read() or data_read() through read_in_place(), which
 * turns the Failure they return into an expected; an empty Failure means success. read() walks the
 * outer object and hands the "data" member to data_read() on the same reader, so both share one
 * position. A PayloadReader, when given, may consume the payload itself; otherwise skip_value()
 * checks it.
 */
#include "chat/stream/envelope.hpp"

#include <string>
#include <utility>

#include "chat/stream/text_read.hpp"

// Results are built where they are returned (a slot made first and filled in place) rather than
// built and copied out: a record of views copied right after its fields were written is read
// back in wider loads than it was stored in, which stalls on every event.

namespace tessary::chat {
namespace {

using Failure = std::optional<json::ReadError>;

Failure data_read(json::Reader& reader, std::optional<std::string_view> envelope_kind,
                  detail::PayloadReader* payload_reader, EnvelopeData& out);

Failure read(std::string_view text, detail::PayloadReader* payload_reader, Envelope& out) {
  json::Reader reader(text);
  if (auto begun = reader.begin_object(); !begun) return std::move(begun.error());
  bool seen_kind = false;
  bool seen_data = false;
  std::string scratch;  // only ever filled by a key with an escape
  for (;;) {
    auto key = reader.next_key(scratch);
    if (!key) return std::move(key.error());
    if (!*key) break;
    if (**key == "kind") {
      // A flag is needed because a null kind leaves `out.kind` empty: with
      // {"kind":null,"kind":"a"} the field alone would not show the repeat.
      if (seen_kind) return detail::duplicate_field(reader, "kind");
      seen_kind = true;
      if (auto failure = detail::read_borrowed(reader, out.kind)) return failure;
    } else if (**key == "data") {
      if (seen_data) return detail::duplicate_field(reader, "data");
      seen_data = true;
      // Passes the kind as known at this point, so it is empty when "data" comes before "kind" in
      // the text.
      if (auto failure = data_read(reader, out.kind, payload_reader, out.data)) return failure;
    } else if (auto skipped = reader.skip_value(); !skipped) {
      return std::move(skipped.error());
    }
  }
  // The loop stops at the closing brace; this is what refuses text after it.
  if (auto done = reader.finish(); !done) return std::move(done.error());
  return std::nullopt;
}

Failure data_read(json::Reader& reader, std::optional<std::string_view> envelope_kind,
                  detail::PayloadReader* payload_reader, EnvelopeData& out) {
  out.payload.reset();
  auto kind = reader.peek();
  if (!kind) return std::move(kind.error());
  if (*kind == json::ValueKind::kNull) {
    if (auto done = reader.read_null(); !done) return std::move(done.error());
    return std::nullopt;
  }
  if (*kind != json::ValueKind::kObject) {
    return detail::mismatch(reader, *kind, "an envelope's data object");
  }
  if (auto begun = reader.begin_object(); !begun) return std::move(begun.error());
  bool seen_payload = false;
  std::string scratch;
  for (;;) {
    auto key = reader.next_key(scratch);
    if (!key) return std::move(key.error());
    if (!*key) break;
    // Comes before the name is compared, so an escaped key is refused here even if it is unknown.
    // The outer object is more lenient and accepts an escaped "kind" key.
    if (!detail::is_borrowed(reader, **key)) {
      return detail::error_after_key(reader, detail::not_borrowed(**key));
    }
    if (**key != "payload") {
      if (auto skipped = reader.skip_value(); !skipped) return std::move(skipped.error());
      continue;
    }
    if (seen_payload) return detail::duplicate_field(reader, "payload");
    // Set before the null check, so a payload after a null one is still a duplicate.
    seen_payload = true;
    auto value_kind = reader.peek();
    if (!value_kind) return std::move(value_kind.error());
    if (*value_kind == json::ValueKind::kNull) {
      if (auto done = reader.read_null(); !done) return std::move(done.error());
      out.payload.reset();
      continue;
    }
    // Must follow peek(), which has moved past white space: the payload's text then begins at its
    // first byte.
    const std::size_t start = reader.offset();
    if (payload_reader != nullptr) {
      // The payload reader works on a copy, so when it declines, `reader` still stands at the
      // value and skip_value() below decides on the result and the error message.
      json::Reader copy = reader;
      if (payload_reader->read(copy, envelope_kind)) {
        out.payload.emplace(reader.text().data() + start, copy.offset() - start);
        reader = copy;
        continue;
      }
    }
    auto raw = reader.skip_value();
    if (!raw) return std::move(raw.error());
    out.payload.emplace(reader.text().data() + start, reader.offset() - start);
  }
  // Leaves the reader just behind the object's closing brace and does not call finish(), because
  // the rest of the text belongs to the caller.
  return std::nullopt;
}

// Runs `read_into` on the value slot of the result, which then holds the error if one came.
template <class T, class ReadInto>
std::expected<T, json::ReadError> read_in_place(ReadInto&& read_into) {
  // Default construction gives the result an empty T, so `*result` may be filled at once.
  // Assigning an error replaces that T, so half-read fields never reach the caller.
  std::expected<T, json::ReadError> result;
  if (auto failure = read_into(*result)) result = std::unexpected(std::move(*failure));
  return result;
}

}  // namespace

std::expected<Envelope, json::ReadError> envelope_read(std::string_view text) {
  return read_in_place<Envelope>([&](Envelope& out) { return read(text, nullptr, out); });
}

// Moves the caller's reader, which is left behind the value on success. With no outer object at
// hand, there is no kind to pass on.
std::expected<EnvelopeData, json::ReadError> envelope_data_read(json::Reader& reader) {
  return read_in_place<EnvelopeData>(
      [&](EnvelopeData& out) { return data_read(reader, std::nullopt, nullptr, out); });
}

namespace detail {

std::expected<Envelope, json::ReadError> envelope_read(std::string_view text,
                                                       PayloadReader& payload_reader) {
  return read_in_place<Envelope>([&](Envelope& out) { return read(text, &payload_reader, out); });
}

}  // namespace detail

}  // namespace tessary::chat
