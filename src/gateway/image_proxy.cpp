/*
 * Fetches one picture from an allowed host and answers with a JSON string that holds it as a data
 * URL. The URL is parsed and checked before anything is sent. The reply must then pass the checks
 * on status, declared length and content type, in that order, before its body is read piece by
 * piece under a size limit. Encoding starts only when the whole body has arrived, and a failure at
 * an earlier step ends the coroutine with a gateway_failure.
 */
#include "gateway/image_proxy.hpp"

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "base/json/writer.hpp"
#include "base/text/base64.hpp"
#include "gateway/api_request.hpp"
#include "gateway/command_error.hpp"
#include "gateway/gateway_send.hpp"
#include "gateway/image_policy.hpp"
#include "net/url/url.hpp"

namespace tessary::gateway {
namespace {

GatewayError invalid(std::string message) {
  return GatewayError::invalid_argument(std::move(message));
}

// The declared length when the reply has exactly one decimal content-length.
std::optional<std::uint64_t> declared_length(const net::http::Response& response) {
  std::optional<std::uint64_t> length;
  for (const auto& header : response.headers()) {
    if (!net::http::same_header_name(header.name, "content-length")) continue;
    // A second content-length header leaves the length unknown, even when both values agree.
    if (length) return std::nullopt;
    std::uint64_t value = 0;
    const std::string_view text = header.value;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An empty value, a sign, trailing characters or a number beyond 64 bits gives no length
    // rather than an error; the limit is then enforced by the loop that reads the body.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    length = value;
  }
  return length;
}

}  // namespace

boost::asio::awaitable<shell::Outcome> fetch_image_command(std::string url,
                                                           std::shared_ptr<GatewayState> state) {
  auto parsed = net::Url::parse(url);
  if (!parsed) co_return gateway_failure(invalid("invalid image url: " + parsed.error()));
  if (!image_host_allowed(*parsed))
    co_return gateway_failure(invalid("image host not allowed: " + url));

  net::http::Request request;
  request.method = "GET";
  // The parsed form is sent rather than the caller's text, so the URL requested is the one whose
  // host was checked.
  request.url = parsed->href;
  request.overall_limit = kImageFetchLimit;
  if (state->injection().on_request) state->injection().on_request(request);
  if (!state->image_client) co_return gateway_failure(GatewayError::network("no http client"));
  auto sent = co_await state->image_client->send(std::move(request));
  if (!sent) co_return gateway_failure(command_error_from_request_error(sent.error()));
  net::http::Response response = std::move(*sent);

  const int status = response.status();
  if (status < 200 || status > 299) {
    auto text = co_await response_text_lossy(response);
    if (!text) co_return gateway_failure(text.error());
    co_return gateway_failure(GatewayError::http(static_cast<std::uint16_t>(status), *text));
  }
  // Refuses an oversized picture before reading its body, and keeps the later reserve from
  // following a huge declared length.
  if (const auto length = declared_length(response); length && *length > kImageSizeLimit) {
    co_return gateway_failure(invalid("image too large: " + std::to_string(*length) + " bytes"));
  }
  const auto header = response.header("content-type");
  const std::string content_type =
      content_type_starts_with(header, "") ? std::string(*header) : std::string();
  if (!content_type.starts_with("image/")) {
    co_return gateway_failure(
        invalid("proxied response is not an image (content-type: '" + content_type + "')"));
  }

  std::string bytes;
  if (const auto length = declared_length(response)) bytes.reserve(*length);  // at most the limit
  for (;;) {
    auto piece = co_await response.next_piece();
    if (!piece) co_return gateway_failure(command_error_from_request_error(piece.error()));
    // An empty optional marks the end of the body.
    if (!*piece) break;
    // bytes never grows past the limit, so the subtraction cannot wrap. With 8388600 of the
    // 8388608 bytes held, a piece of 8 still fits and one of 9 fails. The message spells the
    // number out, so it has to change together with kImageSizeLimit.
    if ((*piece)->size() > kImageSizeLimit - bytes.size()) {
      co_return gateway_failure(invalid("image too large: exceeds 8388608 bytes"));
    }
    bytes.append(**piece);
  }
  // The reply is the JSON string "data:{type};base64,{bytes}", written once into a buffer of its
  // size: base64 needs no JSON escapes.
  std::string prefix = "data:" + content_type + ";base64,";
  std::string out;
  // The 2 stands for the quotes, and the next call adds the escaped prefix. Three bytes of
  // image/png need 2 + 4 + 22 = 28 characters.
  std::size_t length = 2 + text::base64_encoded_length(bytes.size());
  json::json_string_escaped_length(prefix, length);
  out.reserve(length);
  // The prefix goes through the JSON writer because the content type comes from the server and may
  // hold characters that need escaping.
  json::write_string(out, prefix);
  out.pop_back();  // the closing quote comes after the bytes
  text::base64_encode_append(out, bytes);
  out.push_back('"');
  co_return shell::Answer::raw_json(std::move(out));
}

}  // namespace tessary::gateway
