/*
 * Computes where the menu-bar window opens for a given pointer. It picks a monitor in physical
 * pixels, converts both that monitor and the pointer to logical pixels with the same scale, and
 * then clamps the window's corner inside the area.
 */
#include "menubar_window/placement.hpp"

#include <algorithm>

namespace tessary::menubar_window {
namespace {

struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 1920;
  double height = 1080;
};

LogicalRect logical(const shell::Monitor& monitor) {
  const double scale = shell::usable_scale(monitor.scale);
  return {monitor.rect.x / scale, monitor.rect.y / scale, monitor.rect.width / scale,
          monitor.rect.height / scale};
}

// Both edges are inclusive, so a point on the border shared by two monitors belongs to both and
// the earlier one in the list wins. Widening to double keeps the sum from overflowing an integer.
bool holds(const shell::PhysicalRect& rect, shell::ScreenPoint point) {
  return rect.x <= point.x && point.x <= static_cast<double>(rect.x) + rect.width &&
         rect.y <= point.y && point.y <= static_cast<double>(rect.y) + rect.height;
}

// Within [lo, hi]; lo when the range is empty.
double bound(double value, double lo, double hi) { return std::max(lo, std::min(value, hi)); }

}  // namespace

shell::ScreenPoint menubar_position(shell::ScreenPoint pointer, double scale,
                                    const std::optional<shell::Monitor>& current,
                                    const std::optional<std::vector<shell::Monitor>>& monitors) {
  LogicalRect area;
  if (current) {
    area = logical(*current);
    scale = current->scale;
  }
  if (monitors) {
    auto under = std::ranges::find_if(
        *monitors, [&](const shell::Monitor& monitor) { return holds(monitor.rect, pointer); });
    if (under != monitors->end()) {
      area = logical(*under);
      scale = under->scale;
    }
  }
  scale = shell::usable_scale(scale);
  const double px = pointer.x / scale;
  const double py = pointer.y / scale;
  // On a 300 wide monitor at the origin the upper limit is 300 - 368 = -68, below the lower limit
  // 8, and bound returns 8.
  const double x = bound(px - kMenubarWidth / 2, area.x + kMenubarMargin,
                         area.x + area.width - kMenubarWidth - kMenubarMargin);
  const bool above = py > area.y + area.height * 0.5;
  const double y =
      bound(above ? py - kMenubarHeight - kMenubarMargin : py + kMenubarMargin,
            area.y + kMenubarMargin, area.y + area.height - kMenubarHeight - kMenubarMargin);
  return {x, y};
}

}  // namespace tessary::menubar_window
