#pragma once

#include <cstdint>
#include <string>

namespace tessary::gateway {

// The error every service-facing command answers with. The page tells the kinds apart by the
// "kind" member of the JSON form.
struct GatewayError {
  enum class Kind {
    kNotInitialized,   // no origins configured yet, or no bearer token where one is needed
    kNetwork,          // not sent, reply unreadable or undecodable, or a client not built
    kHttp,             // the service answered outside 200-299
    kSerialization,    // a JSON value did not read or write
    kInvalidArgument,  // the page passed something the command refuses
    kIdentityChanged,  // stored state belongs to another signed-in identity
  };

  Kind kind = Kind::kNotInitialized;
  std::string message{};     // network, serialization, invalid_argument
  std::uint16_t status = 0;  // http
  std::string body{};        // http

  static GatewayError not_initialized() { return {Kind::kNotInitialized, {}, 0, {}}; }
  static GatewayError network(std::string message) {
    return {Kind::kNetwork, std::move(message), 0, {}};
  }
  static GatewayError http(std::uint16_t status, std::string body) {
    return {Kind::kHttp, {}, status, std::move(body)};
  }
  static GatewayError serialization(std::string message) {
    return {Kind::kSerialization, std::move(message), 0, {}};
  }
  static GatewayError invalid_argument(std::string message) {
    return {Kind::kInvalidArgument, std::move(message), 0, {}};
  }
  static GatewayError identity_changed() { return {Kind::kIdentityChanged, {}, 0, {}}; }

  friend bool operator==(const GatewayError&, const GatewayError&) = default;
};

// "not_initialized", "network", "http", "serialization", "invalid_argument", "identity_changed".
const char* gateway_error_kind_name(GatewayError::Kind kind);

// The JSON text the page receives: "kind" first, then "message", or "status" and "body"; kinds
// without payload carry "kind" alone.
std::string gateway_error_serialize(const GatewayError& error);

// The one-line text, e.g. "http 404: not found".
std::string gateway_error_display(const GatewayError& error);

}  // namespace tessary::gateway
