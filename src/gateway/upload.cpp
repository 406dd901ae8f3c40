/*
 * Decodes the two halves of an upload, the file bytes in the body and the metadata text in a
 * header. A body that is not JSON is taken as it is; a JSON body may be an array of byte values or
 * an object with a "base64" string. The metadata is checked for plain characters, percent-decoded
 * and then checked as UTF-8. Failures come back as invalid_argument errors with a fixed opening
 * text.
 */
#include "gateway/upload.hpp"

#include <optional>

#include "base/json/reader.hpp"
#include "base/text/ascii.hpp"
#include "base/text/base64.hpp"
#include "base/text/utf8.hpp"

namespace tessary::gateway {
namespace {

constexpr std::string_view kNeitherBytesNorBase64 =
    "upload body: expected file bytes, got a JSON body that is neither bytes nor base64";
constexpr std::string_view kWithoutBase64String =
    "upload body: expected file bytes, got a JSON body without a base64 string";
// Ends in a colon and a space because the decoder's own error text is appended.
constexpr std::string_view kBase64DidNotDecode =
    "upload body: expected file bytes, got base64 did not decode: ";
constexpr std::string_view kNotAllBytes =
    "upload body: expected file bytes, got a JSON array that is not all bytes 0-255";
constexpr std::string_view kMissingHeader = "missing x-tessary-upload header";
constexpr std::string_view kMetaNotUtf8 = "upload metadata not valid UTF-8: ";

std::unexpected<GatewayError> invalid(std::string message) {
  return std::unexpected(GatewayError::invalid_argument(std::move(message)));
}

// Elements in order, stopping at the first that is not a byte.
std::expected<shell::Bytes, GatewayError> array_bytes(json::Reader& reader) {
  shell::Bytes bytes;
  if (!reader.begin_array()) return invalid(std::string(kNeitherBytesNorBase64));
  for (;;) {
    auto more = reader.next_element();
    if (!more) return invalid(std::string(kNotAllBytes));
    if (!*more) break;
    auto kind = reader.peek();
    if (!kind || *kind != json::ValueKind::kNumber) return invalid(std::string(kNotAllBytes));
    // Unsigned only for a non-negative whole number written without fraction or exponent.
    auto number = reader.read_number();
    // So 0 and 255 are accepted, while 256, -1 and 1.0 refuse the whole array.
    if (!number || number->kind != json::Number::Kind::kUnsigned || number->u > 255) {
      return invalid(std::string(kNotAllBytes));
    }
    bytes.push_back(static_cast<std::uint8_t>(number->u));
  }
  // The closing bracket is not the end of the check: the reader must also finish cleanly, or the
  // bytes already collected are dropped.
  if (!reader.finish()) return invalid(std::string(kNeitherBytesNorBase64));
  return bytes;
}

// The "base64" member (its last occurrence, as a parsed object keeps it), decoded.
std::expected<shell::Bytes, GatewayError> object_bytes(json::Reader& reader) {
  if (!reader.begin_object()) return invalid(std::string(kNeitherBytesNorBase64));
  std::optional<std::string> base64;
  std::string key_scratch;
  std::string value_scratch;
  for (;;) {
    auto key = reader.next_key(key_scratch);
    if (!key) return invalid(std::string(kNeitherBytesNorBase64));
    if (!*key) break;
    const bool is_base64 = **key == "base64";
    auto kind = reader.peek();
    if (!kind) return invalid(std::string(kNeitherBytesNorBase64));
    if (is_base64 && *kind == json::ValueKind::kString) {
      auto text = reader.read_string(value_scratch);
      if (!text) return invalid(std::string(kNeitherBytesNorBase64));
      // Copied into its own string, since the scratch buffer is used again if the key is repeated.
      base64.emplace(*text);
      continue;
    }
    // A later "base64" that is not a string cancels an earlier good one:
    // {"base64":"QQ==","base64":1} ends as a body without a base64 string.
    if (is_base64) base64.reset();
    if (!reader.skip_value()) return invalid(std::string(kNeitherBytesNorBase64));
  }
  if (!reader.finish()) return invalid(std::string(kNeitherBytesNorBase64));
  if (!base64) return invalid(std::string(kWithoutBase64String));
  auto bytes = text::base64_decode(*base64);
  if (!bytes) return invalid(std::string(kBase64DidNotDecode) + bytes.error().to_string());
  return std::move(*bytes);
}

}  // namespace

std::expected<shell::Bytes, GatewayError> upload_body_decode(const shell::Payload& body) {
  // Raw bytes are not inspected, so an empty file passes here.
  if (!body.is_json()) return body.data;
  json::Reader reader(body.json_text);
  const auto kind = reader.peek();
  if (!kind) return invalid(std::string(kNeitherBytesNorBase64));
  switch (*kind) {
    case json::ValueKind::kArray:
      return array_bytes(reader);
    case json::ValueKind::kObject:
      return object_bytes(reader);
    default:
      return invalid(std::string(kNeitherBytesNorBase64));
  }
}

std::expected<std::string, GatewayError> upload_meta_decode(std::string_view value) {
  std::string decoded;
  decoded.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A percent sign counts as an escape only with two hex digits after it, otherwise it stays as
    // text: "%41" becomes "A", but "%4" and "%zz" are kept as written.
    if (value[i] == '%' && i + 2 < value.size()) {
      const int high = text::hex_digit_value(value[i + 1]);
      const int low = text::hex_digit_value(value[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits; the loop's own step moves past the percent sign.
        i += 2;
        continue;
      }
    }
    decoded.push_back(value[i]);
  }
  // Has to wait until decoding is done, as one character may be spread over several escapes:
  // "%C3%A9" is the two bytes of "é".
  if (auto valid = text::utf8_validate(decoded); !valid) {
    return invalid(std::string(kMetaNotUtf8) + valid.error().to_string());
  }
  return decoded;
}

std::expected<std::string, GatewayError> upload_meta_text(const shell::Headers& headers) {
  const auto value = shell::find_header(headers, kUploadMetaHeader);
  if (!value) return invalid(std::string(kMissingHeader));
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    // A value with anything but printable ASCII and tabs is reported as a missing header; other
    // characters have to arrive percent-encoded.
    if ((byte < 0x20 && byte != '\t') || byte >= 0x7F) return invalid(std::string(kMissingHeader));
  }
  return upload_meta_decode(*value);
}

}  // namespace tessary::gateway
