#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/cancel.hpp"
#include "chat/commands/chat_post.hpp"
#include "gateway/gateway_state.hpp"

namespace tessary::chat {

// GETs the api endpoint's base followed by `path` as an event stream on its request client, with
// the bearer, "accept: text/event-stream", "x-tessary-ui-age" and, when given, "last-event-id".
// The endpoint, client and token are copied and both read locks released before the send, which
// races `cancel`.
boost::asio::awaitable<ChatPostResult> thread_stream_get(const gateway::GatewayState& state,
                                                         std::string path,
                                                         std::optional<std::string> last_event_id,
                                                         async::CancelReceiver cancel);

}  // namespace tessary::chat
