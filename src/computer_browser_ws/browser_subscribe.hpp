#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async/clock.hpp"
#include "computer_browser_ws/browser_frame_queue.hpp"
#include "computer_browser_ws/browser_loop_steps.hpp"
#include "gateway/gateway_state.hpp"
#include "shell/channel.hpp"
#include "shell/command_result.hpp"
#include "sse/stream_registries.hpp"
#include "sse/subscription_guard.hpp"

namespace tessary::computer_browser_ws {

inline constexpr std::string_view kBrowserLogTarget = "app_lib::computer_browser_ws";

// The view's arguments as the front end gave them.
struct BrowserSubscribeArgs {
  std::string agent_id{};
  std::optional<std::string> gate{};  // kept only when valid
  bool screen = false;
};

// Delivers the view's items to `channel`: JSON messages as JSON, raw frames as bytes.
BrowserFrameQueue::Sink browser_channel_sink(shell::Channel channel);

// The view's loop: connects to the service's browser socket of `args.agent_id`, passes what it
// delivers to `sink` through the flow control, sends the front end's checked input, and
// reconnects at once or after the back-off, until it is cancelled (unsubscribe, window closed,
// replacement), `sink` fails or a "stream_error" ends it; answers null then. Answers
// not_initialized, with no message, when a connection attempt finds no API address or no usable
// token. Must run on a strand (the socket's reads and writes share it). Waits and deadlines run
// on `clock`; the socket's own connect and write limits are real time.
boost::asio::awaitable<shell::Outcome> computer_browser_subscribe_run(
    BrowserSubscribeArgs args, BrowserFrameQueue::Sink sink,
    std::shared_ptr<gateway::GatewayState> state, sse::BrowserSubscription subscription,
    async::Clock& clock, BrowserSubscribePolicy policy);

// The computer_browser_subscribe command; `subscription` is the view's, made when the call was
// accepted.
boost::asio::awaitable<shell::Outcome> computer_browser_subscribe(
    std::string agent_id, sse::BrowserSubscription subscription, std::optional<std::string> gate,
    std::optional<bool> screen, shell::Channel on_frame,
    std::shared_ptr<gateway::GatewayState> state);

}  // namespace tessary::computer_browser_ws
