#pragma once

#include <cmath>
#include <cstdint>

namespace tessary::shell {

// A rectangle in physical screen pixels.
struct PhysicalRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

// One display as the window system reports it: the whole monitor and the part the taskbar leaves
// free, in physical pixels, and its scale factor (dots per inch / 96).
struct Monitor {
  PhysicalRect rect{};
  PhysicalRect work{};
  double scale = 1;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// A scale factor to divide by: one that is not a positive number counts as 1.
inline double usable_scale(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 1; }

// A point on the screen. Physical positions count device pixels; logical ones are divided by the
// scale factor of the window's monitor.
struct ScreenPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

struct WindowPosition {
  enum class Unit { kLogical, kPhysical };
  double x = 0;
  double y = 0;
  Unit unit = Unit::kLogical;
  friend bool operator==(const WindowPosition&, const WindowPosition&) = default;
};

}  // namespace tessary::shell
