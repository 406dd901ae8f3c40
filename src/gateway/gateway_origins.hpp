#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway_error.hpp"
#include "gateway/gateway_state.hpp"

namespace tessary::gateway {

// Configures the two origins once. Both URLs are checked on every call; a later call with the
// same (trimmed) URLs changes nothing, one with other URLs is refused ("gateway origin already
// configured; refusing to repoint"). A failure leaves the state as it was.
boost::asio::awaitable<std::expected<void, GatewayError>> gateway_init(
    GatewayState& state, std::string auth_url, std::string api_url,
    std::optional<std::string> device_id);

struct GatewayBaseUrls {
  std::string auth{};
  std::string api{};
};

// The configured bases (no trailing "/"), or none before the first successful gateway_init.
boost::asio::awaitable<std::optional<GatewayBaseUrls>> gateway_get_base_urls(
    const GatewayState& state);

}  // namespace tessary::gateway
