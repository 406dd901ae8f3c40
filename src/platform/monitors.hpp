#pragma once

#include <optional>
#include <vector>

namespace tessary::platform {

// A monitor's full rectangle in physical pixels.
struct MonitorRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const MonitorRect&, const MonitorRect&) = default;
};

// The display monitors of the desktop, in the platform's enumeration order.
class Monitors {
 public:
  virtual ~Monitors() = default;
  // Every monitor whose rectangle could be read; none when the enumeration itself failed.
  virtual std::optional<std::vector<MonitorRect>> monitor_rects() = 0;
};

// Linux has no monitor list of its own: no monitors.
class NoMonitors final : public Monitors {
 public:
  std::optional<std::vector<MonitorRect>> monitor_rects() override {
    return std::vector<MonitorRect>{};
  }
};

}  // namespace tessary::platform
