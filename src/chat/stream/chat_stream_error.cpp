/*
 * Renders a stream error as text, passing on its cause's own message unchanged.
 */
#include "chat/stream/chat_stream_error.hpp"

namespace tessary::chat {

std::string ChatStreamError::to_string() const {
  if (const auto* json = std::get_if<Json>(&cause)) return json->text;
  return std::get<BufferOverflow>(cause).to_string();
}

}  // namespace tessary::chat
