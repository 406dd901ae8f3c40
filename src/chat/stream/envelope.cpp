#include "chat/stream/envelope.hpp"

#include <string>
#include <utility>

#include "chat/stream/text_read.hpp"

namespace tessary::chat {
namespace {

std::expected<EnvelopeData, json::ReadError> data_read(
    json::Reader& reader, std::optional<std::string_view> envelope_kind,
    detail::PayloadReader* payload_reader);

std::expected<Envelope, json::ReadError> read(std::string_view text,
                                              detail::PayloadReader* payload_reader) {
  json::Reader reader(text);
  if (auto begun = reader.begin_object(); !begun) return std::unexpected(std::move(begun.error()));
  Envelope out;
  bool seen_kind = false;
  bool seen_data = false;
  std::string scratch;  // only ever filled by a key with an escape
  for (;;) {
    auto key = reader.next_key(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (**key == "kind") {
      if (seen_kind) return std::unexpected(detail::duplicate_field(reader, "kind"));
      seen_kind = true;
      auto kind = detail::read_borrowed(reader);
      if (!kind) return std::unexpected(std::move(kind.error()));
      out.kind = *kind;
    } else if (**key == "data") {
      if (seen_data) return std::unexpected(detail::duplicate_field(reader, "data"));
      seen_data = true;
      auto data = data_read(reader, out.kind, payload_reader);
      if (!data) return std::unexpected(std::move(data.error()));
      out.data = *data;
    } else if (auto skipped = reader.skip_value(); !skipped) {
      return std::unexpected(std::move(skipped.error()));
    }
  }
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<EnvelopeData, json::ReadError> data_read(
    json::Reader& reader, std::optional<std::string_view> envelope_kind,
    detail::PayloadReader* payload_reader) {
  auto kind = reader.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == json::ValueKind::kNull) {
    if (auto done = reader.read_null(); !done) return std::unexpected(std::move(done.error()));
    return EnvelopeData{};
  }
  if (*kind != json::ValueKind::kObject) {
    return std::unexpected(detail::mismatch(reader, *kind, "an envelope's data object"));
  }
  if (auto begun = reader.begin_object(); !begun) return std::unexpected(std::move(begun.error()));
  EnvelopeData out;
  bool seen_payload = false;
  std::string scratch;
  for (;;) {
    auto key = reader.next_key(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (!detail::is_borrowed(reader, **key)) {
      return std::unexpected(detail::error_after_key(reader, detail::not_borrowed(**key)));
    }
    if (**key != "payload") {
      if (auto skipped = reader.skip_value(); !skipped) {
        return std::unexpected(std::move(skipped.error()));
      }
      continue;
    }
    if (seen_payload) return std::unexpected(detail::duplicate_field(reader, "payload"));
    seen_payload = true;
    auto value_kind = reader.peek();
    if (!value_kind) return std::unexpected(std::move(value_kind.error()));
    if (*value_kind == json::ValueKind::kNull) {
      if (auto done = reader.read_null(); !done) return std::unexpected(std::move(done.error()));
      out.payload.reset();
      continue;
    }
    if (payload_reader != nullptr) {
      json::Reader copy = reader;
      const std::size_t start = copy.offset();
      if (payload_reader->read(copy, envelope_kind)) {
        out.payload = reader.text().substr(start, copy.offset() - start);
        reader = copy;
        continue;
      }
    }
    auto raw = reader.skip_value();
    if (!raw) return std::unexpected(std::move(raw.error()));
    out.payload = *raw;
  }
  return out;
}

}  // namespace

std::expected<Envelope, json::ReadError> envelope_read(std::string_view text) {
  return read(text, nullptr);
}

std::expected<EnvelopeData, json::ReadError> envelope_data_read(json::Reader& reader) {
  return data_read(reader, std::nullopt, nullptr);
}

namespace detail {

std::expected<Envelope, json::ReadError> envelope_read(std::string_view text,
                                                       PayloadReader& payload_reader) {
  return read(text, &payload_reader);
}

}  // namespace detail

}  // namespace tessary::chat
