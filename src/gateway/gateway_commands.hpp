#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "gateway/gateway_host.hpp"
#include "gateway/gateway_state.hpp"
#include "shell/app.hpp"
#include "shell/command_result.hpp"

// The gateway's IPC command bodies, in the argument order of their rows. Failures answer the
// page with the GatewayError object.
namespace tessary::gateway {

// authUrl, apiUrl, deviceId (optional). Null on success.
boost::asio::awaitable<shell::Outcome> gateway_init_command(std::string auth_url,
                                                            std::string api_url,
                                                            std::optional<std::string> device_id,
                                                            std::shared_ptr<GatewayState> state);

// Null before the first successful gateway_init, else {"auth": base, "api": base}.
boost::asio::awaitable<shell::Outcome> gateway_get_base_urls_command(
    std::shared_ptr<GatewayState> state);

// host, method, path, body (optional), timeoutSecs (optional): the service's JSON reply.
boost::asio::awaitable<shell::Outcome> gateway_request_command(
    GatewayHost host, std::string method, std::string path, std::optional<json::Value> body,
    std::optional<std::uint64_t> timeout_secs, std::shared_ptr<GatewayState> state);

// token (optional: none signs out). Null.
boost::asio::awaitable<shell::Outcome> gateway_set_auth_command(std::optional<std::string> token,
                                                                std::shared_ptr<GatewayState> state,
                                                                shell::App app);

}  // namespace tessary::gateway
