#include "computer/tools/frames.hpp"

#include <algorithm>
#include <mutex>

namespace tessary::computer {

void frames_record(ComputerState& state, ScreenFrame frame) {
  std::lock_guard lock(state.frames_mutex);
  std::erase_if(state.frames, [&](const ScreenFrame& f) { return f.agent == frame.agent; });
  state.frames.push_back(std::move(frame));
}

std::optional<ScreenFrame> frame_latest(ComputerState& state, std::string_view agent) {
  std::lock_guard lock(state.frames_mutex);
  for (const auto& f : state.frames) {
    if (f.agent == agent) return f;
  }
  return std::nullopt;
}

void native_frame_record(ComputerState& state, const ScreenFrame& frame, std::uint64_t now) {
  std::lock_guard lock(state.native_frames_mutex);
  std::erase_if(state.native_frames,
                [&](const NativeFrame& f) { return f.frame.agent == frame.agent; });
  state.native_frames.push_back({frame, now});
}

bool native_frame_fresh(ComputerState& state, const ScreenFrame& frame, std::uint64_t now) {
  std::lock_guard lock(state.native_frames_mutex);
  return std::ranges::any_of(state.native_frames, [&](const NativeFrame& f) {
    return f.frame == frame && f.recorded_at <= now &&
           now - f.recorded_at <= kNativeFrameMaxAgeSecs;
  });
}

}  // namespace tessary::computer
