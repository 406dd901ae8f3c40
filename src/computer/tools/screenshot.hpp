#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "computer/tools/app_resolve.hpp"
#include "computer/tools/dispatcher.hpp"
#include "computer/tools/screen_rows.hpp"
#include "computer/tools/tool_call_context.hpp"
#include "computer/tools/tool_result.hpp"

namespace tessary::computer {

// The window in front and its app.
struct FrontWindow {
  json::Value window;
  RunningApp app;
};

// Runs "list-windows" (never claimed): the array, else helper_failed unreadable.
boost::asio::awaitable<std::expected<json::Value, ToolError>> list_windows_run(
    ToolCallContext& context);

// The app of a window with process id `pid`: the running app with that pid, else one named by
// the window's "app_name" (or "The app in front") without identity.
boost::asio::awaitable<std::expected<RunningApp, ToolError>> front_window_app(
    ToolCallContext& context, const json::Value& window, std::uint64_t pid);

// The one focused window of `windows` with its app; none when no window is focused; invalid
// when several are.
boost::asio::awaitable<std::expected<std::optional<FrontWindow>, ToolError>> front_window_get(
    ToolCallContext& context, const json::Value& windows);

// The whole display under the front window as a PNG of at most 1366 pixels a side.
boost::asio::awaitable<ToolAnswer> screenshot_tool(ToolCallContext& context);

// One window of the app named by "app" ("window_id" optional), as the helper pictures it.
boost::asio::awaitable<ToolAnswer> window_screenshot_tool(ToolCallContext& context,
                                                          const json::Value& arguments);

// Records the frame of a one-window picture of `pw` × `ph` pixels; records nothing when the
// window cannot be found.
boost::asio::awaitable<void> window_frame_record(ToolCallContext& context, const ResolvedApp& app,
                                                 const std::optional<std::string>& window_id,
                                                 double pw, double ph);

// The screenshot tool's body: one window with "app", else the whole display.
boost::asio::awaitable<ToolAnswer> screenshot_tool_body(ToolCallContext& context,
                                                        const json::Value& arguments,
                                                        const ToolOptions& options);

}  // namespace tessary::computer
