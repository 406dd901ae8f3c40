#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"

namespace tessary::computer {

// A rectangle of the helper's screen coordinates.
struct ScreenRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  // x ≤ px < x + width and y ≤ py < y + height.
  bool holds(double px, double py) const {
    return x <= px && px < x + width && y <= py && py < y + height;
  }
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// The "bounds" of a helper row when it is an object holding "x", "y", "width" and "height" as
// numbers.
std::optional<ScreenRect> window_bounds_read(const json::Value& row);

// One display of the helper's "list-displays".
struct DisplayRow {
  std::string id;
  std::uint64_t index = 0;  // the position in the helper's list
  ScreenRect bounds;
  bool is_primary = false;

  friend bool operator==(const DisplayRow&, const DisplayRow&) = default;
};

// The row of the element at `index`: none when its bounds are unreadable or empty.
std::optional<DisplayRow> display_row_read(std::uint64_t index, const json::Value& element);
// The rows of a "list-displays" answer (an array, or an object with a "displays" array), in
// order; elements without a row still count in the positions.
std::vector<DisplayRow> display_rows_read(const json::Value& data);

}  // namespace tessary::computer
