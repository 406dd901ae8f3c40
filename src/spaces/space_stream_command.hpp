#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/clock.hpp"
#include "gateway/gateway_state.hpp"
#include "shell/channel.hpp"
#include "shell/command_result.hpp"
#include "sse/stream_registries.hpp"
#include "sse/subscription_guard.hpp"

namespace tessary::spaces {

// Follows the feed of space `space_id` and forwards its events on `on_frame` as
// {"type","data"} frames, resuming after the last event id, until it is cancelled, refused or
// stopped by its limits; null then, or not_initialized when a connection attempt finds no
// endpoint or no token. Time and back-off run on `clock`.
boost::asio::awaitable<shell::Outcome> space_stream_subscribe_run(
    std::string space_id, sse::SubscriptionGuard subscription, shell::Channel on_frame,
    std::shared_ptr<gateway::GatewayState> state, async::Clock& clock);

// The space_stream_subscribe command.
boost::asio::awaitable<shell::Outcome> space_stream_subscribe(
    std::string space_id, sse::SubscriptionGuard subscription, shell::Channel on_frame,
    std::shared_ptr<gateway::GatewayState> state);

}  // namespace tessary::spaces
