#pragma once

#include <expected>
#include <optional>
#include <string>

#include "chat/stream/chat_frame.hpp"
#include "chat/stream/chat_stream_error.hpp"
#include "sse/sse_buffer.hpp"

namespace tessary::chat {

// What the reader remembers of a turn for its caller, who owns it across calls.
struct ChatStreamCursor {
  // The turn's request id as last seen in a heartbeat or acceptance.
  std::optional<std::string> last_request_id;
  // The id of the last event whose data read as JSON.
  std::optional<std::string> last_event_id;
  friend bool operator==(const ChatStreamCursor&, const ChatStreamCursor&) = default;
};

// A frame; nullopt when the buffer holds no complete event (pending); or the error.
using ChatStreamNext = std::expected<std::optional<ChatFrame>, ChatStreamError>;

// Takes events out of `buffer` until one gives a frame. Events that carry nothing for the front
// end (no data, JSON that is no object, no string "kind", heartbeats, kinds outside the gateway
// table) are consumed and skipped within the same call; an event that fails is consumed too.
ChatStreamNext chat_stream_next_frame(sse::SseBuffer& buffer, ChatStreamCursor& cursor);

// chat_stream_next_frame() into `frame`, a slot that the caller keeps from call to call, so that
// no frame is made per event only to be moved out: the slot then holds the frame, or is empty when
// the buffer holds no complete event. On an error the slot is empty.
std::optional<ChatStreamError> chat_stream_next_frame_into(sse::SseBuffer& buffer,
                                                           ChatStreamCursor& cursor,
                                                           std::optional<ChatFrame>& frame);

}  // namespace tessary::chat
