#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway_state.hpp"
#include "shell/channel.hpp"
#include "shell/command_result.hpp"
#include "sse/stream_registries.hpp"
#include "sse/subscription_guard.hpp"

namespace tessary::chat {

// The chat_confirm command: conversationId, confirmId, approve, subId, onFrame, the states and
// the calling web view. Answers "streamed" when the service continued the turn as an event
// stream (relayed to `on_frame`), "json" for any other success or a cancel before the answer.
boost::asio::awaitable<shell::Outcome> chat_confirm_command(
    std::string conversation_id, std::string confirm_id, bool approve,
    sse::SubscriptionGuard subscription, shell::Channel on_frame,
    std::shared_ptr<gateway::GatewayState> state);

}  // namespace tessary::chat
