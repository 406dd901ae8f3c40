#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/clock.hpp"
#include "gateway/gateway_state.hpp"
#include "shell/channel.hpp"
#include "shell/command_result.hpp"
#include "sse/stream_registries.hpp"
#include "sse/subscription_guard.hpp"

namespace tessary::computer_stream {

// "/v2/agents/{agent_id encoded}/computer/stream", followed by "?system=1" when `system`.
std::string computer_stream_path(std::string_view agent_id, bool system);

// Follows the remote computer feed of agent `agent_id` and forwards its events on `on_frame`
// as {"type","data"} frames, with "connected" and "disconnected" frames around every answered
// connection and no resumption, until it is cancelled, refused or stopped by its limits; null
// then, or not_initialized when a connection attempt finds no endpoint or no token.
boost::asio::awaitable<shell::Outcome> computer_stream_subscribe_run(
    std::string agent_id, sse::SubscriptionGuard subscription, bool system, shell::Channel on_frame,
    std::shared_ptr<gateway::GatewayState> state, async::Clock& clock);

// The computer_stream_subscribe command.
boost::asio::awaitable<shell::Outcome> computer_stream_subscribe(
    std::string agent_id, sse::SubscriptionGuard subscription, std::optional<bool> system,
    shell::Channel on_frame, std::shared_ptr<gateway::GatewayState> state);

}  // namespace tessary::computer_stream
