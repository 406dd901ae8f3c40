#pragma once

#include <cstddef>
#include <string>

#include "chat/stream/chat_frame.hpp"

namespace tessary::chat {

// Appends the frame as compact JSON, {"kind":"...","data":...}, the fields in declaration order
// (absent optional fields written as null or left out member by member).
void chat_frame_to_json(const ChatFrame& frame, std::string& buffer);

// The number of bytes chat_frame_to_json appends for `frame`, without writing them.
std::size_t chat_frame_json_length(const ChatFrame& frame);

}  // namespace tessary::chat
