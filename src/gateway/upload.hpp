#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/json/record.hpp"
#include "gateway/command_error.hpp"
#include "gateway/gateway_error.hpp"
#include "shell/headers.hpp"
#include "shell/payload.hpp"

// Upload commands take their file bytes as the raw IPC body and the rest of their input as a
// JSON record in the percent-encoded "x-tessary-upload" request header.
namespace tessary::gateway {

inline constexpr std::string_view kUploadMetaHeader = "x-tessary-upload";

// The body's bytes: raw bytes as they are; a JSON object whose "base64" member is a string of
// canonical standard base64; or a JSON array of whole numbers 0 to 255 written without fraction
// or exponent. Anything else is invalid_argument with the texts of upload.cpp.
std::expected<shell::Bytes, GatewayError> upload_body_decode(const shell::Payload& body);

// Percent-decodes the header's value (a "%" only with two hex digits after it; "+" stays) and
// checks that the result is UTF-8; invalid_argument otherwise.
std::expected<std::string, GatewayError> upload_meta_decode(std::string_view value);

// The header looked up without regard to case and decoded: invalid_argument "missing
// x-tessary-upload header" when absent or holding a byte below 0x20 other than a tab, or of 0x7F
// and above. An empty value is no missing header.
std::expected<std::string, GatewayError> upload_meta_text(const shell::Headers& headers);

// The metadata record: the header's text read as R, an object (unknown members skipped) or an
// array of the members in declaration order; serialization with the reader's text, position
// included, when it does not read.
template <json::Record R>
std::expected<R, GatewayError> upload_meta_read(const shell::Headers& headers) {
  auto text = upload_meta_text(headers);
  if (!text) return std::unexpected(std::move(text.error()));
  auto record = json::read_record<R>(*text);
  if (!record) return std::unexpected(command_error_serialization(record.error()));
  return std::move(*record);
}

template <class R>
struct Upload {
  shell::Bytes bytes;
  R meta;
};

// Both inputs of an upload command, the body judged first: a bad body is reported even when
// the header is missing too.
template <json::Record R>
std::expected<Upload<R>, GatewayError> upload_decode(const shell::Payload& body,
                                                     const shell::Headers& headers) {
  auto bytes = upload_body_decode(body);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto meta = upload_meta_read<R>(headers);
  if (!meta) return std::unexpected(std::move(meta.error()));
  return Upload<R>{std::move(*bytes), std::move(*meta)};
}

}  // namespace tessary::gateway
