#pragma once

#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async/cancel.hpp"
#include "chat/stream/chat_frame.hpp"
#include "chat/stream/chat_stream_next_frame.hpp"
#include "net/http/response.hpp"
#include "shell/channel.hpp"

namespace tessary::chat {

inline constexpr std::string_view kChatCommandsLogTarget = "app_lib::chat::commands";

// Token and reasoning deltas that arrive together are joined into frames of less than this many
// bytes of JSON.
inline constexpr std::size_t kChatMergeLimit = 7500;

// Writes the frame as JSON (into a string with room for 128 bytes) and sends it as one message;
// false when the channel refuses it (its page is gone).
bool chat_frame_send(const shell::Channel& channel, const ChatFrame& frame);

// Ends a turn on the page's side with `message`: a final frame with empty text and zero usage,
// an error frame with only the message, and a done frame. Send failures are ignored.
void chat_turn_fail_send(const shell::Channel& channel, std::string_view message);

enum class TurnStreamEnd {
  kFinished,     // ended for good: last frame sent, cancelled, channel gone or undecodable event
  kInterrupted,  // stopped before its end; the caller may re-attach
};

// Relays one answer's event stream to `channel` until it ends. `label` starts the log lines.
// With `reattach_allowed`, the service's bare "stream_interrupted" notice is held back (sent
// before the next frame, or turned into an interruption by a done) and an answer that ends
// without done is an interruption; a read error is one either way. Every wait races `cancel`;
// `cursor` is updated from the events.
boost::asio::awaitable<TurnStreamEnd> chat_turn_stream_loop(
    std::string_view label, const shell::Channel& channel, net::http::Response& response,
    ChatStreamCursor& cursor, bool reattach_allowed, async::CancelReceiver cancel);

}  // namespace tessary::chat
