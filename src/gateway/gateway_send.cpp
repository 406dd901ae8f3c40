/*
 * Turns a GatewaySendInput into one HTTP exchange and sorts the outcome into a GatewayReply or a
 * GatewayError. gateway_send checks the method, builds the request, sends it and branches on the
 * status. Error bodies go through response_text_lossy, which relies on the size-capped
 * reply_body_read, while a successful body stays unread in the response for the caller. The
 * coroutines that take a response by reference need it alive until they finish.
 */
#include "gateway/gateway_send.hpp"

#include <utility>

#include "base/text/utf8.hpp"
#include "gateway/command_error.hpp"
#include "gateway/request_headers.hpp"
#include "net/http/request.hpp"

namespace tessary::gateway {
namespace {

constexpr std::string_view kJsonType = "application/json";

bool has_content_type(const std::vector<net::http::Header>& headers) {
  for (const auto& header : headers) {
    if (net::http::same_header_name(header.name, "content-type")) return true;
  }
  return false;
}

}  // namespace

std::string gateway_url_join(std::string_view base, std::string_view path) {
  std::string url(base);
  if (path.empty() || path.front() != '/') url.push_back('/');
  url.append(path);
  return url;
}

std::optional<std::string_view> content_type_printable(
    std::optional<std::string_view> content_type) {
  if (!content_type) return std::nullopt;
  for (char c : *content_type) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  // The view still points at the caller's bytes and lasts no longer than they do.
  return content_type;
}

bool content_type_starts_with(std::optional<std::string_view> content_type,
                              std::string_view media_type) {
  const auto printable = content_type_printable(content_type);
  // A prefix match lets parameters through: "application/json; charset=utf-8" counts as JSON,
  // "application/problem+json" does not.
  return printable && printable->starts_with(media_type);
}

bool content_type_is_json(std::optional<std::string_view> content_type) {
  return content_type_starts_with(content_type, kJsonType);
}

boost::asio::awaitable<std::expected<std::string, ReplyBodyError>> reply_body_read(
    net::http::Response& response) {
  auto body = co_await response.read_all(kGatewayReplyLimit);
  if (body) co_return std::move(*body);
  if (!body.error().too_large) {
    co_return std::unexpected(
        ReplyBodyError{false, command_error_from_request_error(body.error())});
  }
  co_return std::unexpected(ReplyBodyError{
      true,
      GatewayError::network("error decoding response body for url (" + response.url() + ")")});
}

boost::asio::awaitable<std::expected<std::string, GatewayError>> response_text_lossy(
    net::http::Response& response) {
  auto body = co_await reply_body_read(response);
  if (!body) {
    if (body.error().too_large) co_return std::unexpected(std::move(body.error().error));
    // A body that broke off becomes empty text, so gateway_send can still report the status, say
    // 502, instead of a transport error.
    co_return std::string();
  }
  if (text::utf8_validate(*body)) co_return std::move(*body);
  co_return text::utf8_lossy(*body);
}

boost::asio::awaitable<std::expected<GatewayReply, GatewayError>> gateway_send(
    GatewaySendInput input) {
  // Any non-empty token goes out exactly as written, lower case included.
  if (!net::http::is_valid_header_name(input.method)) {
    co_return std::unexpected(GatewayError::invalid_argument(
        "invalid http method '" + input.method + "': invalid HTTP method"));
  }
  net::http::Request request;
  request.method = std::move(input.method);
  request.url = gateway_url_join(input.base, input.path);
  request.overall_limit = input.time_limit;
  request = request_header_owned_set(std::move(request), "x-tessary-ui-age", ui_age_header_value());
  if (input.bearer) request = bearer_auth_apply(std::move(request), *input.bearer);
  for (auto& header : input.extra_headers) {
    request = request_header_sensitive_set(std::move(request), header.name, header.value,
                                           header.sensitive);
  }
  if (input.json_body) {
    // Must run after the extra headers are in: a content type given there is kept and no second
    // one is added.
    if (!has_content_type(request.headers)) {
      request = request_header_set(std::move(request), "content-type", kJsonType);
    }
    request.body = std::move(*input.json_body);
    request.wipe_body = input.wipe_body;
  }
  // Comes before the client check, so the observer sees the finished request even when there is no
  // client.
  if (input.observer) input.observer(request);
  if (!input.client) co_return std::unexpected(GatewayError::network("no http client"));

  auto sent = co_await input.client->send(std::move(request));
  if (!sent) co_return std::unexpected(command_error_from_request_error(sent.error()));
  net::http::Response response = std::move(*sent);
  const int status = response.status();
  if (status == 204) co_return GatewayReply{GatewayReply::Kind::kNoContent, std::nullopt};
  if (status < 200 || status > 299) {
    // An error body over the limit replaces the http error: a 500 then comes back as a network
    // error without its status.
    auto body = co_await response_text_lossy(response);
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return std::unexpected(
        GatewayError::http(static_cast<std::uint16_t>(status), std::move(*body)));
  }
  // Kept as a separate statement because the header has to be read before the response is moved
  // into the reply.
  const auto kind = content_type_is_json(response.header("content-type"))
                        ? GatewayReply::Kind::kJson
                        : GatewayReply::Kind::kOther;
  co_return GatewayReply{kind, std::move(response)};
}

}  // namespace tessary::gateway
