#pragma once

#include <optional>
#include <vector>

#include "shell/monitor.hpp"

namespace tessary::menubar_window {

// The menu-bar window's size and its distance to the monitor's edges and to the pointer, logical
// pixels.
inline constexpr double kMenubarWidth = 360;
inline constexpr double kMenubarHeight = 500;
inline constexpr double kMenubarMargin = 8;

// Where the menu-bar window goes (logical pixels) for a pointer at `pointer` (physical pixels):
// centred on the pointer, above it in the lower half of the monitor and below it otherwise, kept
// 8 px inside the monitor. The monitor is the first of `monitors` that holds the pointer, else
// `current` (the window's monitor), else 1920 x 1080 at the origin; `scale` is the window's scale
// factor, used when no monitor is found. On a monitor too small for the window the top-left
// bounds win.
shell::ScreenPoint menubar_position(shell::ScreenPoint pointer, double scale,
                                    const std::optional<shell::Monitor>& current,
                                    const std::optional<std::vector<shell::Monitor>>& monitors);

}  // namespace tessary::menubar_window
