#pragma once

#include <string>
#include <variant>

#include "sse/sse_overflow.hpp"

namespace tessary::chat {

// Why chat_stream_next_frame returned no frame.
struct ChatStreamError {
  // Invalid JSON, or data that does not read as the frame of its kind; `text` is the JSON
  // reader's own message.
  struct Json {
    std::string text;
    friend bool operator==(const Json&, const Json&) = default;
  };
  using BufferOverflow = sse::SseOverflow;

  std::variant<Json, BufferOverflow> cause;

  std::string to_string() const;
  friend bool operator==(const ChatStreamError&, const ChatStreamError&) = default;
};

}  // namespace tessary::chat
