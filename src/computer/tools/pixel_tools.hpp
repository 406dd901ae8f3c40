#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "computer/tools/app_resolve.hpp"
#include "computer/tools/dispatcher.hpp"
#include "computer/tools/screen_rows.hpp"
#include "computer/tools/tool_call_context.hpp"
#include "computer/tools/tool_result.hpp"

namespace tessary::computer {

using ScreenPoint = std::pair<std::int64_t, std::int64_t>;
using PicturePixel = std::pair<std::uint64_t, std::uint64_t>;

// The app a pixel action acts in and the screen point of each pixel given, in order.
struct PixelTarget {
  ResolvedApp app;
  std::vector<ScreenPoint> points;
};

// `x` or `y` as a whole number of at least 0; else invalid "`x` is required: a whole number of
// pixels.".
std::expected<std::uint64_t, ToolError> pixel_arg(const json::Value& arguments,
                                                  std::string_view name);

// Proves that the agent's latest screenshot still shows the screen (same display or window,
// place, size and process) and maps each pixel to the helper's screen point; with no pixels, the
// app of the window in front.
boost::asio::awaitable<std::expected<PixelTarget, ToolError>> pixel_target_check(
    ToolCallContext& context, const std::vector<PicturePixel>& pixels);

// The app of `window`, resolved by its identity's id and checked to run the window's process: no
// identity → the unidentified refusal; another process → "{app} changed while this device looked
// at it. Take a new screenshot.".
boost::asio::awaitable<std::expected<ResolvedApp, ToolError>> window_app_resolve(
    ToolCallContext& context, const json::Value& window);

// The app of the window under `point`: the focused one of the windows there, or the only one.
boost::asio::awaitable<std::expected<ResolvedApp, ToolError>> app_at_point(
    ToolCallContext& context, const json::Value& windows, ScreenPoint point);

boost::asio::awaitable<ToolAnswer> mouse_click_tool(
    ToolCallContext& context, const json::Value& arguments,
    const std::optional<std::vector<OutwardPhrase>>& phrases);
boost::asio::awaitable<ToolAnswer> mouse_move_tool(
    ToolCallContext& context, const json::Value& arguments,
    const std::optional<std::vector<OutwardPhrase>>& phrases);
boost::asio::awaitable<ToolAnswer> drag_tool(
    ToolCallContext& context, const json::Value& arguments,
    const std::optional<std::vector<OutwardPhrase>>& phrases);
boost::asio::awaitable<ToolAnswer> scroll_at_tool(
    ToolCallContext& context, const json::Value& arguments,
    const std::optional<std::vector<OutwardPhrase>>& phrases);

}  // namespace tessary::computer
