/*
 * Walks the top-level members of a payload object once, keeping two of them as views and skipping
 * the rest. The first failure ends the walk and is returned, so a result means the whole text was
 * read. The views point into the payload, which must outlive them.
 */
#include "chat/stream/payload_peek.hpp"

#include <string>
#include <utility>

#include "base/json/reader.hpp"
#include "chat/stream/text_read.hpp"

namespace tessary::chat {

std::expected<PayloadPeek, json::ReadError> payload_peek_read(std::string_view payload) {
  json::Reader reader(payload);
  if (auto begun = reader.begin_object(); !begun) return std::unexpected(std::move(begun.error()));
  PayloadPeek out;
  // Kept apart from the optionals because a null leaves those empty:
  // {"requestId":null,"requestId":"a"} still counts as a duplicate.
  bool seen_gateway_kind = false;
  bool seen_request_id = false;
  std::string scratch;  // only ever filled by a key with an escape
  for (;;) {
    auto key = reader.next_key(scratch);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    std::optional<std::string_view>* field = nullptr;
    if (**key == "_gateway_kind") {
      if (seen_gateway_kind) {
        // Refused before the second value is read, so the error is placed at the key.
        return std::unexpected(detail::duplicate_field(reader, "_gateway_kind"));
      }
      seen_gateway_kind = true;
      field = &out.gateway_kind;
    } else if (**key == "requestId") {
      if (seen_request_id) return std::unexpected(detail::duplicate_field(reader, "requestId"));
      seen_request_id = true;
      field = &out.request_id;
    } else {
      if (auto skipped = reader.skip_value(); !skipped) {
        return std::unexpected(std::move(skipped.error()));
      }
      continue;
    }
    if (auto failure = detail::read_borrowed(reader, *field)) {
      return std::unexpected(std::move(*failure));
    }
  }
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace tessary::chat
