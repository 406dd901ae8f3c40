#pragma once

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "gateway/gateway_error.hpp"
#include "gateway/gateway_state.hpp"
#include "net/http/client.hpp"

namespace tessary::gateway {

// The product speaks for the platform it ships on.
inline constexpr std::string_view kUserAgent = "tessary-desktop/0.1.674 (windows; aarch64)";

// What this client understands, sent on every request to the service in this order.
inline constexpr std::array<std::string_view, 18> kClientCaps = {
    "relay-files",        "dm-reply-by-conversation", "memory-proposals",
    "no-remote-images",   "no-remote-loads",          "report-v1",
    "report-v2",          "report-v2-chunked",        "report-v2-run-total",
    "report-v2-rows",     "confirm-stream",           "confirm-park",
    "intake-async-route", "typed-composer-intake",    "ui-catalog",
    "memory-markers",     "ui-open-agent-chat",       "ui-catalog-spaces",
};

// The capability tokens joined with "," (no spaces).
std::string client_caps_header_value();

// The text with every trailing "/" removed.
std::string_view trim_trailing_slashes(std::string_view url);

// Checks one configured origin: it parses, has a host, the host is one of the allowed gateway
// hosts (checked before the scheme) and the scheme is "https". Errors are invalid_argument.
std::expected<void, GatewayError> gateway_url_check(std::string_view url);

// The endpoint for `base_url` with its request and stream clients. "x-tessary-device" is sent
// only when the device id is a valid header value.
std::expected<GatewayEndpoint, GatewayError> gateway_clients_build(
    const boost::asio::any_io_executor& executor, const net::http::ClientInjections& injections,
    std::string_view base_url, const std::optional<std::string>& device_id);

// The image proxy's client: its redirect policy, the user agent and no other default header.
// The error is the reason it could not be built.
std::expected<std::shared_ptr<net::http::Client>, std::string> image_client_build(
    const boost::asio::any_io_executor& executor,
    const net::http::ClientInjections& injections = {});

}  // namespace tessary::gateway
