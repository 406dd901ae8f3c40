/*
 * Makes a signed-in call on the api endpoint and reduces whatever comes back to a JSON value or a
 * GatewayApiError. The overload taking the app looks up the gateway state and forwards to the one
 * taking the state, which fetches the target, sends, reads the body by reply kind and strips the
 * "data" envelope. An HTTP failure goes through gateway_api_error_read, and other failures keep
 * only their display text.
 */
#include "gateway/gateway_error_body_read.hpp"

#include <utility>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "gateway/command_error.hpp"
#include "gateway/gateway_send.hpp"
#include "gateway/gateway_state.hpp"

namespace tessary::gateway {
namespace {

constexpr std::chrono::seconds kLimit{30};

GatewayApiError failed(const GatewayError& error) {
  return {GatewayApiError::Kind::kFailed, 0, std::nullopt, gateway_error_display(error)};
}

// Only the top level is unwrapped: {"data":[1],"meta":1} gives [1] and drops "meta", and a null
// "data" gives null. Arrays, strings and objects without the member come back whole.
json::Value unwrap_data(json::Value value) {
  if (value.is_object()) {
    if (auto data = value.find("data"); data != value.end()) return std::move(*data);
  }
  return value;
}

}  // namespace

GatewayApiError gateway_api_error_read(std::uint16_t status, std::string_view body) {
  GatewayApiError out{GatewayApiError::Kind::kApi, status, std::nullopt,
                      "request failed with http " + std::to_string(status)};
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return out;
  // Points into parsed, so parsed has to outlive it. An "error" that is not an object, as in
  // {"error":"gone"}, ends the search with the default message, and an outer "message" is not
  // consulted.
  const json::Value* error = &*parsed;
  if (auto it = parsed->find("error"); it != parsed->end()) error = &*it;
  if (!error->is_object()) return out;
  // Code and message are read independently, and one of the wrong type counts as absent.
  // {"code":"conflict","message":7} with status 409 gives the code "conflict" and the message
  // "request failed with http 409".
  if (auto code = error->find("code"); code != error->end() && code->is_string()) {
    out.code = code->get<std::string>();
  }
  if (auto message = error->find("message"); message != error->end() && message->is_string()) {
    out.message = message->get<std::string>();
  }
  return out;
}

boost::asio::awaitable<std::expected<json::Value, GatewayApiError>> gateway_error_body_read(
    shell::App app, std::string method, std::string path, std::optional<json::Value> body) {
  const auto state = app.state<GatewayState>();
  // A default GatewayApiError is kNotInitialized, so a missing state reads the same as not being
  // signed in.
  if (!state) co_return std::unexpected(GatewayApiError{});
  co_return co_await gateway_error_body_read(*state, std::move(method), std::move(path),
                                             std::move(body));
}

std::string gateway_api_error_display(const GatewayApiError& error) {
  switch (error.kind) {
    case GatewayApiError::Kind::kNotInitialized:
      return "not signed in yet";
    case GatewayApiError::Kind::kApi:
      if (error.code) {
        return error.message + " (" + *error.code + ", http " + std::to_string(error.status) + ")";
      }
      return error.message + " (http " + std::to_string(error.status) + ")";
    case GatewayApiError::Kind::kFailed:
      break;
  }
  return error.message;
}

boost::asio::awaitable<std::expected<json::Value, GatewayApiError>> gateway_error_body_read(
    const GatewayState& state_ref, std::string method, std::string path,
    std::optional<json::Value> body) {
  const GatewayState* state = &state_ref;
  auto target = co_await gateway_call_target(*state, GatewayHost::kApi);
  // The token is required here, unlike in gateway_request, which also sends without one. Checking
  // it first means nothing goes out for a signed-out user.
  if (!target || !target->token) co_return std::unexpected(GatewayApiError{});
  GatewaySendInput input;
  input.base = std::move(target->base);
  input.client = std::move(target->client);
  input.bearer = std::move(target->token);
  input.time_limit = kLimit;
  input.method = std::move(method);
  input.path = std::move(path);
  if (body) input.json_body = json::to_json(*body);
  input.observer = state->injection().on_request;

  auto reply = co_await gateway_send(std::move(input));
  if (!reply) {
    const GatewayError& error = reply.error();
    if (error.kind == GatewayError::Kind::kHttp) {
      co_return std::unexpected(gateway_api_error_read(error.status, error.body));
    }
    // Kept apart from failed() so that the page's text stays "not signed in yet".
    if (error.kind == GatewayError::Kind::kNotInitialized) {
      co_return std::unexpected(GatewayApiError{});
    }
    co_return std::unexpected(failed(error));
  }
  switch (reply->kind) {
    case GatewayReply::Kind::kNoContent:
      co_return json::Value(nullptr);
    case GatewayReply::Kind::kJson: {
      net::http::Response& response = *reply->response;
      auto bytes = co_await reply_body_read(response);
      if (!bytes) co_return std::unexpected(failed(bytes.error().error));
      auto value = json::parse(*bytes);
      if (!value) {
        // A 2xx reply with broken JSON ends as kFailed with status 0, and its text begins with
        // "network error: " because the gateway error is built as a network one.
        co_return std::unexpected(failed(GatewayError::network(
            "error decoding response body for url (" + response.url() + ")")));
      }
      co_return unwrap_data(std::move(*value));
    }
    case GatewayReply::Kind::kOther: {
      auto text = co_await response_text_lossy(*reply->response);
      if (!text) co_return std::unexpected(failed(text.error()));
      // The text becomes a JSON string, which unwrap_data returns unchanged because it is not an
      // object.
      co_return unwrap_data(json::Value(std::move(*text)));
    }
  }
  co_return json::Value(nullptr);
}

}  // namespace tessary::gateway
