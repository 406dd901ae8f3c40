/*
 * Reads rectangles and displays out of the helper's JSON, checking each type before use, so that a
 * wrong shape gives an empty result or a default instead of an exception. display_rows_read finds
 * the list, display_row_read makes a row of one element, and window_bounds_read supplies its
 * rectangle.
 */
#include "computer/tools/screen_rows.hpp"

#include "base/json/writer.hpp"

namespace tessary::computer {

std::optional<ScreenRect> window_bounds_read(const json::Value& row) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find("bounds");
  if (it == row.end() || !it->is_object()) return std::nullopt;
  ScreenRect rect;
  const std::pair<const char*, double*> fields[] = {
      {"x", &rect.x}, {"y", &rect.y}, {"width", &rect.width}, {"height", &rect.height}};
  for (const auto& [key, into] : fields) {
    auto v = it->find(key);
    if (v == it->end() || !v->is_number()) return std::nullopt;
    *into = v->get<double>();
  }
  return rect;
}

std::optional<DisplayRow> display_row_read(std::uint64_t index, const json::Value& element) {
  auto bounds = window_bounds_read(element);
  // Written as a negated comparison so that NaN is turned away together with zero and negative
  // sizes.
  if (!bounds || !(bounds->width > 0) || !(bounds->height > 0)) return std::nullopt;
  DisplayRow row;
  row.index = index;
  row.bounds = *bounds;
  auto id = element.find("id");
  if (id != element.end() && id->is_string()) {
    row.id = id->get<std::string>();
  } else if (id != element.end() && id->is_number()) {
    row.id = json::to_json(*id);
  } else {
    // With no string or number as id the position stands in, so the second element gets "1".
    row.id = std::to_string(index);
  }
  auto primary = element.find("is_primary");
  // Only the boolean true counts; 1 or "true" leaves the display not primary.
  row.is_primary = primary != element.end() && primary->is_boolean() && primary->get<bool>();
  return row;
}

std::vector<DisplayRow> display_rows_read(const json::Value& data) {
  const json::Value* list = &data;
  if (data.is_object()) {
    auto it = data.find("displays");
    if (it == data.end()) return {};
    list = &*it;
  }
  if (!list->is_array()) return {};
  std::vector<DisplayRow> rows;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (auto row = display_row_read(i, (*list)[i])) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace tessary::computer
