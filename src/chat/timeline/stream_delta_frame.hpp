#pragma once

#include <optional>
#include <string>

#include "base/json/value.hpp"
#include "chat/timeline/thread_frame.hpp"
#include "chat/timeline/timeline_records.hpp"

namespace tessary::chat {

// Longest status note, in Unicode scalar values.
inline constexpr std::size_t kStatusNoteMaxChars = 200;
// Longest image prompt of a tool start, in Unicode scalar values.
inline constexpr std::size_t kToolPromptMaxChars = 500;
inline constexpr std::size_t kToolImagesMax = 16;

// Exactly one frame for a delta, chosen by its frame's "kind"; members that do not qualify are
// left out one by one, and a hand-off or partial image that does not qualify becomes an empty
// "sub_delta" with the delta's seq and run.
ThreadFrame stream_delta_to_frame(StreamDeltaDto delta);

// A "sub_handoff" when the hand-off names a known reason and a plain host name and a gate id
// (the given one when given, even empty, else the hand-off's) of 1 to 128 bytes is found.
std::optional<ThreadFrame> handoff_frame_build(std::optional<std::string> entry_id,
                                               std::optional<std::string> run_id,
                                               std::optional<std::string> gate_id,
                                               const json::Value* handoff,
                                               std::optional<std::string> question);

// Sets "ts" of a tool start or finish to `ts`; other frames pass unchanged.
ThreadFrame frame_stamp_ts(ThreadFrame frame, std::optional<std::string> ts);

}  // namespace tessary::chat
