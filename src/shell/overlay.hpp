#pragma once

#include <cstdint>
#include <functional>

namespace tessary::shell {

// A native child window laid over part of a parent window, invisible itself: the window system
// sends it pointer messages and asks it what the point under the pointer is.
using OverlayHandle = std::uint64_t;

enum class OverlayMessage {
  kHitTest,
  kMouseMove,
  kMouseLeave,
  kLeftDown,
  kLeftDoubleClick,
  kLeftUp,
  kRightDown,
  kRightUp,
  kOther,
};

// The overlay's procedure: runs on the main loop and answers the message.
using OverlayProcedure = std::function<std::int64_t(OverlayHandle, OverlayMessage)>;

// The answer to kHitTest that makes the point count as the window's maximize button.
inline constexpr std::int64_t kHitMaximizeButton = 9;

}  // namespace tessary::shell
