/*
 * Keeps at most one picture per agent in each of two lists, replacing the agent's earlier record
 * while the list's lock is held.
 */
#include "computer/tools/frames.hpp"

#include <algorithm>
#include <mutex>

namespace tessary::computer {

void frames_record(ComputerState& state, ScreenFrame frame) {
  const auto frames = state.frames.lock();
  std::erase_if(*frames, [&](const ScreenFrame& f) { return f.agent == frame.agent; });
  frames->push_back(std::move(frame));
}

std::optional<ScreenFrame> frame_latest(ComputerState& state, std::string_view agent) {
  const auto frames = state.frames.lock();
  for (const auto& f : *frames) {
    if (f.agent == agent) return f;
  }
  return std::nullopt;
}

void native_frame_record(ComputerState& state, const ScreenFrame& frame, std::uint64_t now) {
  const auto frames = state.native_frames.lock();
  std::erase_if(*frames, [&](const NativeFrame& f) { return f.frame.agent == frame.agent; });
  frames->push_back({frame, now});
}

bool native_frame_fresh(ComputerState& state, const ScreenFrame& frame, std::uint64_t now) {
  // The temporary lock lasts until the end of the full expression, so it covers the whole search.
  return std::ranges::any_of(*state.native_frames.lock(), [&](const NativeFrame& f) {
    // Tested before the unsigned subtraction, which would wrap for a later recorded_at. An age of
    // exactly 300 seconds still counts.
    return f.frame == frame && f.recorded_at <= now &&
           now - f.recorded_at <= kNativeFrameMaxAgeSecs;
  });
}

}  // namespace tessary::computer
