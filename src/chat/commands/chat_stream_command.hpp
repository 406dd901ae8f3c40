#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async/clock.hpp"
#include "chat/commands/chat_turn_body.hpp"
#include "gateway/gateway_state.hpp"
#include "shell/channel.hpp"
#include "shell/command_result.hpp"
#include "sse/stream_registries.hpp"
#include "sse/subscription_guard.hpp"

namespace tessary::chat {

// At most this many interruptions of one turn are re-attached.
inline constexpr std::uint32_t kMaxReattachments = 32;

// The last event id as the re-attach request's `afterSeq`: decimal digits with an optional
// leading "+", fitting 64 bits; none otherwise.
std::optional<std::uint64_t> reattach_after_seq(const std::optional<std::string>& last_event_id);

// One chat turn: posts the body, relays the answer's frames to `on_frame`, re-attaches after an
// interruption, and answers null once the stream has ended. Errors (GatewayError) come only
// before anything is sent on the channel. The re-attach delays run on `clock`.
boost::asio::awaitable<shell::Outcome> chat_stream_run(ChatTurnBody body,
                                                       sse::SubscriptionGuard subscription,
                                                       shell::Channel on_frame,
                                                       std::shared_ptr<gateway::GatewayState> state,
                                                       async::Clock& clock);

// The chat_stream command: body, subId, onFrame, the states and the calling web view.
boost::asio::awaitable<shell::Outcome> chat_stream_command(
    ChatTurnBody body, sse::SubscriptionGuard subscription, shell::Channel on_frame,
    std::shared_ptr<gateway::GatewayState> state);

}  // namespace tessary::chat
