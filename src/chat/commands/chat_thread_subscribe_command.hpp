#pragma once

#include <chrono>
#include <cstdint>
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

namespace tessary::chat {

// Limits of one inbox thread subscription.
inline constexpr std::uint32_t kInboxMaxConnections = 264;
inline constexpr std::chrono::milliseconds kInboxMaxLife{3'960'000};
// A connection that streamed this long starts the back-off over.
inline constexpr std::chrono::seconds kInboxBackoffReset{30};
// This many connections in a row that end on an oversized event end the subscription.
inline constexpr std::uint32_t kInboxMaxOversizedInARow = 3;

// Follows the inbox thread `thread_id` of `agent_id` and sends its ThreadFrames on `on_frame`,
// reconnecting with the last event id, until it is cancelled, settles (unless
// `consumer_settles`), is refused or reaches a limit; answers null then. Answers not_initialized
// when a connection finds no endpoint or no token. Time and back-off run on `clock`.
boost::asio::awaitable<shell::Outcome> chat_thread_subscribe_run(
    std::string agent_id, std::string thread_id, sse::SubscriptionGuard subscription,
    shell::Channel on_frame, bool consumer_settles, std::shared_ptr<gateway::GatewayState> state,
    async::Clock& clock);

// The chat_thread_subscribe command.
boost::asio::awaitable<shell::Outcome> chat_thread_subscribe_command(
    std::string agent_id, std::string thread_id, sse::SubscriptionGuard subscription,
    shell::Channel on_frame, std::optional<bool> consumer_settles,
    std::shared_ptr<gateway::GatewayState> state);

}  // namespace tessary::chat
