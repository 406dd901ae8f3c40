#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway_error.hpp"
#include "gateway/gateway_state.hpp"
#include "net/http/client.hpp"
#include "net/http/header.hpp"
#include "net/http/response.hpp"

namespace tessary::gateway {

// One request to the service, sent once.
struct GatewaySendInput {
  std::chrono::milliseconds time_limit{30'000};  // the whole exchange, body included
  std::shared_ptr<net::http::Client> client{};
  std::string base{};
  std::string method{};
  std::string path{};
  std::vector<net::http::Header> extra_headers{};
  std::optional<std::string> json_body{};  // compact JSON text
  bool wipe_body = false;                  // the body holds a secret
  std::optional<std::string> bearer{};
  RequestObserver observer{};  // tests only
};

// A reply with a status in 200-299.
struct GatewayReply {
  enum class Kind {
    kNoContent,  // 204; the body is not read
    kJson,       // the content type declares JSON
    kOther,
  };
  Kind kind = Kind::kNoContent;
  std::optional<net::http::Response> response{};  // open, for kJson and kOther
};

// Base followed by the path, with one "/" between them unless the path brings its own.
std::string gateway_url_join(std::string_view base, std::string_view path);

// The content type when it is present and printable ASCII (tab allowed); none otherwise, so a
// value with control or non-ASCII bytes matches no media type.
std::optional<std::string_view> content_type_printable(
    std::optional<std::string_view> content_type);
// Whether a content type is present, printable ASCII (tab allowed) and starts with exactly
// `media_type` (letter case counts).
bool content_type_starts_with(std::optional<std::string_view> content_type,
                              std::string_view media_type);
// content_type_starts_with "application/json".
bool content_type_is_json(std::optional<std::string_view> content_type);

// Builds and sends the request: the ui-age header, the bearer (sensitive), the extra headers in
// order, then the body as JSON. A status outside 200-299 is an http error with the body text.
boost::asio::awaitable<std::expected<GatewayReply, GatewayError>> gateway_send(
    GatewaySendInput input);

// The most of a service reply (a JSON reply or an error body) that is read into memory.
inline constexpr std::size_t kGatewayReplyLimit = std::size_t{64} << 20;

// Why a reply body could not be had: it broke off (the transport's error), or it is larger than
// kGatewayReplyLimit, which is kind network, "error decoding response body for url (...)". The
// caller then drops the response, and its connection with it.
struct ReplyBodyError {
  bool too_large = false;
  GatewayError error;
};

// The rest of the body as bytes, at most kGatewayReplyLimit of them.
boost::asio::awaitable<std::expected<std::string, ReplyBodyError>> reply_body_read(
    net::http::Response& response);

// The rest of the body as text, invalid UTF-8 replaced by U+FFFD; empty when it cannot be read.
// Only a body larger than kGatewayReplyLimit is an error.
boost::asio::awaitable<std::expected<std::string, GatewayError>> response_text_lossy(
    net::http::Response& response);

}  // namespace tessary::gateway
