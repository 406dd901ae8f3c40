#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "computer/look/look_result.hpp"
#include "computer/look_verdict.hpp"
#include "computer/tools/screen_rows.hpp"
#include "computer/tools/text_match.hpp"
#include "computer/tools/tool_call_context.hpp"
#include "computer/tools/tool_result.hpp"
#include "platform/monitors.hpp"

namespace tessary::computer {

// The DPI scales a monitor may have, in the order they are tried.
inline constexpr double kDpiScales[] = {1.0, 1.25, 1.5, 1.75, 2.0, 2.25,
                                        2.5, 3.0,  3.5, 4.0,  4.5, 5.0};

// The physical pixel of a point of the helper's screen: the point itself when there are no
// monitors or the one monitor of its display is unscaled at the same origin; none (and a
// warning) when no display holds it or not exactly one monitor matches that display.
std::optional<std::pair<std::int64_t, std::int64_t>> look_point_map(
    std::int64_t x, std::int64_t y, std::span<const ScreenRect> displays,
    const std::optional<std::vector<platform::MonitorRect>>& monitors);

// Looks at what an action is about to touch and lets the approval cards decide: goes on at once
// without an outward list or without an attended or approved claim. A Point target is in the
// helper's screen coordinates; only Point and Focused are taken.
boost::asio::awaitable<std::expected<void, ToolError>> pre_action_look(
    ToolCallContext& context, LookTarget target,
    const std::optional<std::vector<OutwardPhrase>>& phrases, LookAction action);

}  // namespace tessary::computer
