/*
 * Carries out the generic JSON call: it looks up the host's target, fills one send input, and
 * reduces whatever comes back to a single JSON text. The bearer is optional here, so a call before
 * sign-in still goes out as long as the origins are configured.
 */
#include "gateway/gateway_call.hpp"

#include <algorithm>
#include <utility>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"
#include "gateway/command_error.hpp"
#include "gateway/gateway_send.hpp"

namespace tessary::gateway {
std::chrono::seconds gateway_call_limit(std::optional<std::uint64_t> timeout_secs) {
  if (!timeout_secs) return kDefaultCallLimit;
  // Clamping happens on the unsigned number before it becomes a duration, so a huge value cannot
  // overflow: 0 gives 1 s, 45 stays 45 s and 500 gives 120 s.
  return std::chrono::seconds(std::clamp(*timeout_secs, kMinCallLimitSecs, kMaxCallLimitSecs));
}

bool is_single_json_value(std::string_view bytes) {
  if (!text::utf8_validate(bytes)) return false;
  json::Reader reader(bytes);
  // Reading one value is not enough: finish() must also find nothing but white space after it, so
  // "{} {}" is refused, as is empty input.
  return reader.skip_value().has_value() && reader.finish().has_value();
}

boost::asio::awaitable<std::expected<std::string, GatewayError>> gateway_call_json(
    const GatewayState& state, GatewayHost host, std::string method, std::string path,
    const nlohmann::json* body, std::optional<std::uint64_t> timeout_secs, bool secret_body) {
  auto target = co_await gateway_call_target(state, host);
  if (!target) co_return std::unexpected(GatewayError::not_initialized());
  GatewaySendInput input;
  input.base = std::move(target->base);
  input.client = std::move(target->client);
  input.bearer = std::move(target->token);
  input.time_limit = gateway_call_limit(timeout_secs);
  input.method = std::move(method);
  input.path = std::move(path);
  if (body != nullptr && secret_body) {
    // The length is measured first so that the reserved string does not grow while it is written.
    // Growing would leave copies of part of the secret in freed memory, out of reach of the later
    // wipe.
    std::size_t length = 0;
    json::json_value_encoded_length(*body, length);
    std::string text;
    text.reserve(length);
    json::write_value(text, *body);
    input.json_body = std::move(text);
    input.wipe_body = true;
  } else if (body != nullptr) {
    input.json_body = json::to_json(*body);
  }
  input.observer = state.injection().on_request;

  auto reply = co_await gateway_send(std::move(input));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  switch (reply->kind) {
    case GatewayReply::Kind::kNoContent:
      co_return std::string("null");
    case GatewayReply::Kind::kJson: {
      net::http::Response& response = *reply->response;
      auto bytes = co_await reply_body_read(response);
      if (!bytes) co_return std::unexpected(std::move(bytes.error().error));
      if (!is_single_json_value(*bytes)) {
        co_return std::unexpected(
            GatewayError::network("error decoding response body for url (" + response.url() + ")"));
      }
      co_return std::move(*bytes);
    }
    case GatewayReply::Kind::kOther: {
      const auto text = co_await response_text_lossy(*reply->response);
      if (!text) co_return std::unexpected(text.error());
      std::string out;
      // Quoted and escaped as a JSON string, so a plain reply of hi becomes "hi" with its quotes
      // and the caller still gets valid JSON.
      json::write_string(out, *text);
      co_return out;
    }
  }
  co_return std::string("null");
}

}  // namespace tessary::gateway
