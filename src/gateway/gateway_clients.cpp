/*
 * Builds the HTTP clients the gateway sends with and checks the origins they are pointed at. An
 * endpoint gets two clients sharing the same default headers: one for ordinary requests, with a
 * read limit, and one for long streams. The image client is built apart from them and carries
 * neither the device id nor the capability list. Building a client may throw, and that is turned
 * into an error value here so callers deal with results only.
 */
#include "gateway/gateway_clients.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "config/deployment.hpp"
#include "gateway/image_policy.hpp"
#include "net/http/client_profile.hpp"
#include "net/http/header.hpp"
#include "net/url/url.hpp"

namespace tessary::gateway {
namespace {

using std::chrono::seconds;

// Catches everything, including objects not derived from std::exception, so no exception from
// building a client escapes into the caller.
std::expected<std::shared_ptr<net::http::Client>, std::string> make_client(
    const boost::asio::any_io_executor& executor, net::http::ClientProfile profile,
    const net::http::ClientInjections& injections) {
  try {
    return std::make_shared<net::http::Client>(executor, std::move(profile), injections);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown failure"));
  }
}

std::vector<net::http::Header> default_headers(const std::optional<std::string>& device_id) {
  std::vector<net::http::Header> headers;
  // An id that cannot be a header value is left out instead of failing the build, so the endpoint
  // still works without it.
  if (device_id && net::http::is_valid_header_value(*device_id)) {
    headers.push_back({"x-tessary-device", *device_id, false});
  }
  headers.push_back({"x-tessary-client-caps", client_caps_header_value(), false});
  return headers;
}

}  // namespace

std::string client_caps_header_value() {
  std::string out;
  for (std::string_view cap : kClientCaps) {
    if (!out.empty()) out.push_back(',');
    out.append(cap);
  }
  return out;
}

std::string_view trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// The checks run from parsing to host, allowed host, scheme and finally the client's own reading,
// and the first to fail decides the message. A URL with both a foreign host and "http" is
// therefore reported for its host.
std::expected<void, GatewayError> gateway_url_check(std::string_view url) {
  auto parsed = net::Url::parse(url);
  if (!parsed) {
    return std::unexpected(GatewayError::invalid_argument(
        "invalid upstream url '" + std::string(url) + "': " + parsed.error()));
  }
  if (!parsed->host) {
    return std::unexpected(
        GatewayError::invalid_argument("upstream url has no host: " + std::string(url)));
  }
  const auto& allowed = config::kGatewayHosts;
  // Compares the whole host, so a subdomain of an allowed host does not pass unless it is listed
  // itself.
  if (std::ranges::find(allowed, std::string_view(*parsed->host)) == allowed.end()) {
    return std::unexpected(
        GatewayError::invalid_argument("upstream host not allowed: " + *parsed->host));
  }
  if (parsed->scheme != "https") {
    return std::unexpected(
        GatewayError::invalid_argument("upstream url must use https: " + std::string(url)));
  }
  // The base goes to the HTTP client as written, so the client must reach what was checked.
  if (auto reason = net::url_read_differently(url)) {
    return std::unexpected(GatewayError::invalid_argument(
        "invalid upstream url '" + std::string(url) +
        "': the HTTP client would read it differently (" + *reason + ")"));
  }
  return {};
}

// Takes base_url as given and does not validate it; gateway_url_check is the separate step for
// that. If either client cannot be built, no endpoint is returned.
std::expected<GatewayEndpoint, GatewayError> gateway_clients_build(
    const boost::asio::any_io_executor& executor, const net::http::ClientInjections& injections,
    std::string_view base_url, const std::optional<std::string>& device_id) {
  const std::vector<net::http::Header> headers = default_headers(device_id);

  net::http::ClientProfile request = net::http::request_client_profile();
  request.connect_limit = seconds(10);
  request.idle_close_after = seconds(90);
  request.user_agent = std::string(kUserAgent);
  request.default_headers = headers;
  // Equal to the longest limit a generic call may ask for (kMaxCallLimitSecs), so this limit does
  // not cut off a call that was granted the full 120 s.
  request.read_limit = seconds(120);
  request.idle_per_host = 8;
  auto client = make_client(executor, std::move(request), injections);
  if (!client) {
    return std::unexpected(GatewayError::network("failed to build http client: " + client.error()));
  }

  net::http::ClientProfile stream = net::http::stream_client_profile();
  stream.connect_limit = seconds(10);
  stream.user_agent = std::string(kUserAgent);
  stream.default_headers = headers;
  // Over HTTP/1.1 each open stream occupies a connection of its own, so streams do not share one
  // connection's flow control.
  stream.versions = net::http::HttpVersions::kHttp11Only;
  // A redirect comes back to the caller as an ordinary response with its 3xx status and is not
  // followed.
  stream.redirects = net::http::RedirectPolicy::none();
  stream.idle_close_after = seconds(20);
  stream.keepalive_idle = seconds(30);
  stream.idle_per_host = 16;
  auto stream_client = make_client(executor, std::move(stream), injections);
  if (!stream_client) {
    return std::unexpected(
        GatewayError::network("failed to build http client: " + stream_client.error()));
  }

  return GatewayEndpoint{std::string(trim_trailing_slashes(base_url)), std::move(*client),
                         std::move(*stream_client)};
}

std::expected<std::shared_ptr<net::http::Client>, std::string> image_client_build(
    const boost::asio::any_io_executor& executor, const net::http::ClientInjections& injections) {
  net::http::ClientProfile profile = net::http::image_client_profile(image_redirect_policy);
  profile.connect_limit = seconds(10);
  profile.idle_close_after = seconds(90);
  profile.idle_per_host = 8;
  profile.user_agent = std::string(kUserAgent);
  // Images may come from other hosts than the service, so the default headers are emptied to keep
  // the device id and capabilities off these requests.
  profile.default_headers.clear();
  // Clears the read and overall limits the profile may bring along, which leaves the connect limit
  // as the only time limit on a request set here.
  profile.read_limit.reset();
  profile.overall_limit.reset();
  return make_client(executor, std::move(profile), injections);
}

}  // namespace tessary::gateway
