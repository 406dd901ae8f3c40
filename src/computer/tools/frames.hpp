#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "computer/computer_state.hpp"

namespace tessary::computer {

// How long the native tool's own picture keeps its coordinates valid.
inline constexpr std::uint64_t kNativeFrameMaxAgeSecs = 300;

// Makes `frame` its agent's latest picture: the agent's earlier record goes, the others keep
// their order.
void frames_record(ComputerState& state, ScreenFrame frame);
// A copy of the agent's latest picture.
std::optional<ScreenFrame> frame_latest(ComputerState& state, std::string_view agent);

// Makes `frame`, taken at `now` (Unix seconds), the agent's native-tool picture.
void native_frame_record(ComputerState& state, const ScreenFrame& frame, std::uint64_t now);
// Whether the agent's native-tool picture equals `frame` in every field and was recorded at
// most kNativeFrameMaxAgeSecs before `now` (and not after it).
bool native_frame_fresh(ComputerState& state, const ScreenFrame& frame, std::uint64_t now);

}  // namespace tessary::computer
