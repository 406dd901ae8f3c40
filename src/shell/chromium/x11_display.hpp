#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/monitor.hpp"

namespace tessary::shell::chromium {

// What the X server reports of the screen. Monitors come from RandR (the whole screen when the
// server has no monitor list); each work area is the monitor's part of the window manager's
// _NET_WORKAREA; the scale factor is Xft.dpi / 96 (1 when unset), the one the browser uses.
struct X11Screen {
  std::vector<Monitor> monitors;
  std::optional<std::size_t> primary;  // index into `monitors`; none when the server names none
  double scale = 1;
};

// Each call opens its own connection to `display` (DISPLAY when empty) and closes it again, so
// no connection outlives a query and a lost X server ends no thread of ours. Any thread.
std::expected<X11Screen, std::string> x11_screen(const std::string& display = {});
// The pointer's position on the screen, physical pixels.
std::expected<ScreenPoint, std::string> x11_pointer(const std::string& display = {});

// The client window of process `pid` (its _NET_WM_PID) whose WM_CLASS instance name holds
// `class_part`, anywhere below the root window; none when no window or several windows match.
std::expected<std::optional<std::uint64_t>, std::string> x11_client_window(
    long pid, std::string_view class_part, const std::string& display = {});

// The monitor of `monitors` that holds the largest part of `rect` (physical pixels); none when
// `rect` lies on none of them.
std::optional<std::size_t> monitor_holding(const std::vector<Monitor>& monitors,
                                           const PhysicalRect& rect);

// The intersection of two rectangles; empty (zero width or height) when they do not meet.
PhysicalRect intersect(const PhysicalRect& a, const PhysicalRect& b);

}  // namespace tessary::shell::chromium
