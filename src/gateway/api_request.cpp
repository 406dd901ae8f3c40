/*
 * Sends byte-carrying API requests and turns their replies into command outcomes. A caller first
 * takes a snapshot, with either the request client or the stream client, builds its request from
 * the snapshot's base and passes both to the sender, which adds the bearer and lets only 2xx
 * responses through. A reply that must be JSON then goes through the single-value check. Failures
 * travel as GatewayError until the last step serializes them for the page.
 */
#include "gateway/api_request.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "gateway/command_error.hpp"
#include "gateway/gateway_call.hpp"
#include "gateway/gateway_send.hpp"
#include "gateway/request_headers.hpp"
#include "gateway/stream_call_target.hpp"

namespace tessary::gateway {
namespace {}  // namespace

boost::asio::awaitable<std::optional<ApiSnapshot>> gateway_api_snapshot(const GatewayState& state) {
  auto target = co_await gateway_call_target(state, GatewayHost::kApi);
  // A missing token counts the same as missing origins here, so these requests are never sent
  // without a bearer.
  if (!target || !target->token) co_return std::nullopt;
  co_return ApiSnapshot{std::move(target->base), std::move(target->client),
                        std::move(*target->token)};
}

boost::asio::awaitable<std::optional<ApiSnapshot>> gateway_api_stream_snapshot(
    const GatewayState& state) {
  auto target = co_await gateway_stream_call_target(state, GatewayHost::kApi);
  if (!target || !target->token) co_return std::nullopt;
  co_return ApiSnapshot{std::move(target->base), std::move(target->client),
                        std::move(*target->token)};
}

std::string bytes_body(shell::Bytes bytes) {
  std::string body(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return body;
}

boost::asio::awaitable<std::expected<net::http::Response, GatewayError>> api_send(
    const GatewayState& state, const ApiSnapshot& snapshot, net::http::Request request) {
  request = bearer_auth_apply(std::move(request), snapshot.token);
  // The observer runs after the bearer is applied and before the client is checked, so it sees the
  // request even when there is no client to send it.
  if (state.injection().on_request) state.injection().on_request(request);
  if (!snapshot.client) co_return std::unexpected(GatewayError::network("no http client"));
  auto sent = co_await snapshot.client->send(std::move(request));
  if (!sent) co_return std::unexpected(command_error_from_request_error(sent.error()));
  net::http::Response response = std::move(*sent);
  const int status = response.status();
  // Redirect statuses that reach this point are failures too: a 304 becomes an http error, not a
  // response.
  if (status < 200 || status > 299) {
    auto text = co_await response_text_lossy(response);
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return std::unexpected(
        GatewayError::http(static_cast<std::uint16_t>(status), std::move(*text)));
  }
  co_return std::move(response);
}

boost::asio::awaitable<shell::Outcome> single_json_reply(net::http::Response response) {
  auto bytes = co_await reply_body_read(response);
  if (!bytes) co_return gateway_failure(bytes.error().error);
  // An empty body holds no value, so a 204 fails here although its status passed.
  if (!is_single_json_value(*bytes)) {
    co_return gateway_failure(
        GatewayError::network("error decoding response body for url (" + response.url() + ")"));
  }
  co_return shell::Answer::raw_json(std::move(*bytes));
}

shell::Outcome gateway_failure(const GatewayError& error) {
  return std::unexpected(gateway_error_serialize(error));
}

}  // namespace tessary::gateway
