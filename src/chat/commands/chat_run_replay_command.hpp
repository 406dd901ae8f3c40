#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway_state.hpp"
#include "shell/channel.hpp"
#include "shell/command_result.hpp"
#include "sse/stream_registries.hpp"
#include "sse/subscription_guard.hpp"

namespace tessary::chat {

// Whether a replay's content type is visible ASCII or tab throughout and contains
// "text/event-stream" anywhere (letter case counts).
bool replay_content_type_accepted(std::optional<std::string_view> content_type);

// The chat_run_replay command: one GET of the run's recorded events, relayed as ThreadFrames
// until the run ends, the stream ends or the replay is cancelled. Every end after the request
// but a cancel or a refused delta frame sends "sub_done". Answers null, or not_initialized
// without an endpoint or a token.
boost::asio::awaitable<shell::Outcome> chat_run_replay_command(
    std::string run_id, sse::SubscriptionGuard subscription, shell::Channel on_frame,
    std::shared_ptr<gateway::GatewayState> state);

}  // namespace tessary::chat
