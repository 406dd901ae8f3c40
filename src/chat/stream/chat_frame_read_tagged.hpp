#pragma once

#include <expected>
#include <string_view>

#include "base/json/read_error.hpp"
#include "chat/stream/chat_frame.hpp"

namespace tessary::chat {

// Reads a frame from its tagged text {"kind": name, "data": ...} straight from the text. A key
// written twice in the data is refused ("duplicate field `text`"); every message carries the
// position at which the problem was found.
std::expected<ChatFrame, json::ReadError> chat_frame_read_tagged(std::string_view text);

}  // namespace tessary::chat
