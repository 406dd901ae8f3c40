#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "shell/app.hpp"

namespace tessary::gateway {

class GatewayState;

// The failure of gateway_error_body_read.
struct GatewayApiError {
  enum class Kind {
    kNotInitialized,  // no endpoints configured, or no bearer token
    kApi,             // the service answered outside 200-299
    kFailed,          // anything else; `message` is the gateway error's text
  };
  Kind kind = Kind::kNotInitialized;
  std::uint16_t status = 0;           // kApi
  std::optional<std::string> code{};  // kApi
  std::string message{};              // kApi, kFailed

  friend bool operator==(const GatewayApiError&, const GatewayApiError&) = default;
};

// An authenticated call on the api endpoint (30 s) that unwraps the service's envelopes: a reply
// object's "data" member when it has one, and the "error" object's "code" and "message".
boost::asio::awaitable<std::expected<json::Value, GatewayApiError>> gateway_error_body_read(
    shell::App app, std::string method, std::string path, std::optional<json::Value> body);
// The same on a given gateway state.
boost::asio::awaitable<std::expected<json::Value, GatewayApiError>> gateway_error_body_read(
    const GatewayState& state, std::string method, std::string path,
    std::optional<json::Value> body);

// The kApi failure of an answer with `status` outside 200-299 and `body`: the "code" and
// "message" strings of the body's "error" object (or of the body itself when it has none), the
// message "request failed with http {status}" without one.
GatewayApiError gateway_api_error_read(std::uint16_t status, std::string_view body);

// "not signed in yet"; "{message} (http {status})" without a code; "{message} ({code}, http
// {status})" with one; the failure's own text otherwise.
std::string gateway_api_error_display(const GatewayApiError& error);

}  // namespace tessary::gateway
