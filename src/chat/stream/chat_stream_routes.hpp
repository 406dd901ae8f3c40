#pragma once

// The two routes of the chat stream reader, one event at a time. For the reader itself and for
// the tests, fuzz target and benchmark that compare the routes.

#include <optional>
#include <string>
#include <string_view>

#include "chat/stream/chat_frame.hpp"
#include "chat/stream/chat_stream_next_frame.hpp"
#include "sse/sse_event.hpp"

namespace tessary::chat::detail {

enum class ChatStreamRoute {
  kDirectFirst,  // the direct text route where it applies, the tree route otherwise
  kTreeOnly,
};

// A frame, a skip (nullopt), or the error of one event.
using EventOutcome = std::expected<std::optional<ChatFrame>, ChatStreamError>;

// Whether the direct route may be tried on the trimmed data: it starts with "{", holds fewer
// than 100 bytes "[" or "{", and no "\u" followed by "D" or "d".
bool direct_route_eligible(std::string_view trimmed);

struct DirectOutcome {
  enum class Kind { kFrame, kSkip, kGiveUp };
  Kind kind = Kind::kGiveUp;
  std::optional<ChatFrame> frame;  // kFrame
};

// The direct route: reads the envelope and payload peek straight from the text and the frame
// from the tagged text built of them. The cursor changes only on a frame or a skip; on kGiveUp
// nothing has happened and the event is the tree route's.
DirectOutcome read_event_direct(std::string_view trimmed, const std::optional<std::string>& id,
                                ChatStreamCursor& cursor);

// The tree route: parses the data and follows the envelope in the parsed value.
EventOutcome read_event_tree(std::string_view trimmed, const std::optional<std::string>& id,
                             ChatStreamCursor& cursor);

// One event through the reader's steps.
EventOutcome read_event(const sse::SseEvent& event, ChatStreamCursor& cursor,
                        ChatStreamRoute route);

ChatStreamNext chat_stream_next_frame(sse::SseBuffer& buffer, ChatStreamCursor& cursor,
                                      ChatStreamRoute route);
std::optional<ChatStreamError> chat_stream_next_frame_into(sse::SseBuffer& buffer,
                                                           ChatStreamCursor& cursor,
                                                           ChatStreamRoute route,
                                                           std::optional<ChatFrame>& frame);

}  // namespace tessary::chat::detail
