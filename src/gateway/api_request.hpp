#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway_error.hpp"
#include "gateway/gateway_state.hpp"
#include "net/http/client.hpp"
#include "net/http/request.hpp"
#include "net/http/response.hpp"
#include "shell/command_result.hpp"
#include "shell/payload.hpp"

// Requests to the service's api that carry bytes: the bearer and the caller's own headers on the
// request client's defaults, and no "x-tessary-ui-age".
namespace tessary::gateway {

// Copies of the api base, its request client and the bearer, taken under the read locks and
// released before anything is sent.
struct ApiSnapshot {
  std::string base{};
  std::shared_ptr<net::http::Client> client{};
  std::string token{};
};

// None while no origins are configured or no bearer token is set.
boost::asio::awaitable<std::optional<ApiSnapshot>> gateway_api_snapshot(const GatewayState& state);

// The same with the api's stream client (no read timeout, HTTP/1.1) in place of its request
// client: for bodies that may travel longer than any read timeout allows.
boost::asio::awaitable<std::optional<ApiSnapshot>> gateway_api_stream_snapshot(
    const GatewayState& state);

// The bytes as a whole request body. A body held in memory stays seekable, so a replayable
// request carrying it can be sent again on a fresh connection.
std::string bytes_body(shell::Bytes bytes);

// Adds the bearer (sensitive) and sends `request` on the snapshot's client. A send failure is
// command_error_from_request_error; a status outside 200-299 is http with the body as lossy text
// (empty when unreadable).
boost::asio::awaitable<std::expected<net::http::Response, GatewayError>> api_send(
    const GatewayState& state, const ApiSnapshot& snapshot, net::http::Request request);

// A 2xx reply that must be exactly one JSON value, passed on byte for byte; anything else (an
// empty 204 included) is network "error decoding response body for url ({final url})".
boost::asio::awaitable<shell::Outcome> single_json_reply(net::http::Response response);

// The GatewayError as the command's failure.
shell::Outcome gateway_failure(const GatewayError& error);

}  // namespace tessary::gateway
