#pragma once

#include <expected>
#include <string>

#include "base/json/value.hpp"
#include "chat/stream/chat_frame.hpp"

namespace tessary::chat {

// Reads the data of a frame whose kind is known from a parsed value. The message of a refusal
// carries no position ("missing field `text`", "invalid type: null, expected struct variant
// ChatFrame::Done", ...).
std::expected<ChatFrame, std::string> chat_frame_read_map(FrameKind kind, json::Value data);

}  // namespace tessary::chat
