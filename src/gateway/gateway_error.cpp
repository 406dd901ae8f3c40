/*
 * Turns a GatewayError into the name, JSON and display texts that its callers hand on. The kind
 * decides which of message, status and body is read, and the fields it does not use are ignored.
 * The JSON form replaces invalid UTF-8 before writing, while the display form passes the bytes
 * through as they came.
 */
#include "gateway/gateway_error.hpp"

#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"

namespace tessary::gateway {
namespace {

// The texts come from peers and libraries; the page must still receive valid JSON.
void write_text(std::string& out, const std::string& text) {
  if (text::utf8_validate(text)) {
    json::write_string(out, text);
  } else {
    json::write_string(out, text::utf8_lossy(text));
  }
}

}  // namespace

const char* gateway_error_kind_name(GatewayError::Kind kind) {
  switch (kind) {
    case GatewayError::Kind::kNotInitialized:
      return "not_initialized";
    case GatewayError::Kind::kNetwork:
      return "network";
    case GatewayError::Kind::kHttp:
      return "http";
    case GatewayError::Kind::kSerialization:
      return "serialization";
    case GatewayError::Kind::kInvalidArgument:
      return "invalid_argument";
    case GatewayError::Kind::kIdentityChanged:
      return "identity_changed";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler that warns about unhandled enumerators can point out a new kind without a name.
  return "network";
}

std::string gateway_error_serialize(const GatewayError& error) {
  std::string out;
  json::ObjectWriter object(out);
  json::write_string(object.key("kind"), gateway_error_kind_name(error.kind));
  switch (error.kind) {
    case GatewayError::Kind::kNetwork:
    case GatewayError::Kind::kSerialization:
    case GatewayError::Kind::kInvalidArgument:
      write_text(object.key("message"), error.message);
      break;
    case GatewayError::Kind::kHttp:
      // The status goes out as a number and the body as one string, even when the body is itself
      // JSON: {"error":"gone"} reaches the page with its inner quotes escaped.
      json::write_u64(object.key("status"), error.status);
      write_text(object.key("body"), error.body);
      break;
    case GatewayError::Kind::kNotInitialized:
    case GatewayError::Kind::kIdentityChanged:
      break;
  }
  // The object has to be closed before the return, as out is the buffer the writer has been
  // filling.
  object.close();
  return out;
}

std::string gateway_error_display(const GatewayError& error) {
  switch (error.kind) {
    case GatewayError::Kind::kNotInitialized:
      return "gateway not initialized \u2014 call gateway_init first";
    case GatewayError::Kind::kNetwork:
      return "network error: " + error.message;
    case GatewayError::Kind::kHttp:
      return "http " + std::to_string(error.status) + ": " + error.body;
    case GatewayError::Kind::kSerialization:
      return "serialization: " + error.message;
    case GatewayError::Kind::kInvalidArgument:
      return "invalid argument: " + error.message;
    case GatewayError::Kind::kIdentityChanged:
      return "identity changed";
  }
  return {};
}

}  // namespace tessary::gateway
