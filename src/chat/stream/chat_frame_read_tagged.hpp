#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "base/json/read_error.hpp"
#include "base/json/reader.hpp"
#include "chat/stream/chat_frame.hpp"
#include "chat/stream/frame_kind.hpp"

namespace tessary::chat {

// Reads a frame from its tagged text {"kind": name, "data": ...} straight from the text. A key
// written twice in the data is refused ("duplicate field `text`"); every message carries the
// position at which the problem was found.
std::expected<ChatFrame, json::ReadError> chat_frame_read_tagged(std::string_view text);

// Reads `data`, one JSON value with only white space around it, as the data of a frame of
// `kind`: what chat_frame_read_tagged reads for {"kind": name of `kind`, "data": data}, without
// building that text.
std::expected<ChatFrame, json::ReadError> chat_frame_read_data(FrameKind kind,
                                                               std::string_view data);

// Reads the value at `reader` as the data of a frame of `kind`, leaving the reader after it;
// what follows the value is not looked at.
std::expected<ChatFrame, json::ReadError> chat_frame_read_data_at(FrameKind kind,
                                                                  json::Reader& reader);

namespace detail {

// chat_frame_read_data_at() building the frame in `frame`, where it is to stay; on an error
// `frame` is left empty.
std::optional<json::ReadError> chat_frame_read_data_into(FrameKind kind, json::Reader& reader,
                                                         std::optional<ChatFrame>& frame);

}  // namespace detail

}  // namespace tessary::chat
