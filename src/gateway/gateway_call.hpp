#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "gateway/gateway_error.hpp"
#include "gateway/gateway_host.hpp"
#include "gateway/gateway_state.hpp"

namespace tessary::gateway {

inline constexpr std::chrono::seconds kDefaultCallLimit{30};
inline constexpr std::uint64_t kMinCallLimitSecs = 1;
inline constexpr std::uint64_t kMaxCallLimitSecs = 120;

// 30 s when none is given, otherwise the seconds clamped to 1-120.
std::chrono::seconds gateway_call_limit(std::optional<std::uint64_t> timeout_secs);

// The generic call: sends on the host's request client with the bearer when signed in, and
// answers one JSON text. A 204 is "null"; a JSON reply is passed through byte for byte once it
// is checked to be UTF-8 holding exactly one value; any other 2xx body becomes a JSON string.
// `body` (null: none) is written compactly. `state` must outlive the call. A body that holds a
// secret (`secret_body`) is written once at its exact length and zeroed when the exchange ends.
boost::asio::awaitable<std::expected<std::string, GatewayError>> gateway_call_json(
    const GatewayState& state, GatewayHost host, std::string method, std::string path,
    const nlohmann::json* body, std::optional<std::uint64_t> timeout_secs,
    bool secret_body = false);

// Checks that `bytes` is UTF-8 holding exactly one JSON value, white space around it allowed.
bool is_single_json_value(std::string_view bytes);

}  // namespace tessary::gateway
