#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway_state.hpp"
#include "shell/app.hpp"

namespace tessary::gateway {

// After a replacement of the bearer token (the caller has released the token's write lock):
// when the identity changed, runs the registered computer-use reset, then starts the local MCP
// restart as a task of its own on the state's executor, without waiting for it. Unregistered
// reactions are skipped; nothing fails.
void gateway_auth_changed(const shell::App& app, const std::optional<std::string>& previous,
                          const std::optional<std::string>& next);

// Replaces the bearer token (none clears it) under the token's write lock, then reports the
// pair (previous, new) to gateway_auth_changed once the lock is released.
boost::asio::awaitable<void> gateway_set_auth(shell::App app, GatewayState& state,
                                              std::optional<std::string> token);

}  // namespace tessary::gateway
