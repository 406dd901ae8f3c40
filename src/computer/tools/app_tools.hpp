#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "computer/tools/tool_call_context.hpp"
#include "computer/tools/tool_result.hpp"

namespace tessary::computer {

// list_apps: the apps the agent may use, running ones first with their windows, then the
// allowed ones not running, with "anyApp", "note", "otherAppsRunning" and "physical".
boost::asio::awaitable<ToolAnswer> list_apps_tool(ToolCallContext& context,
                                                  const json::Value& arguments);
// launch_app: starts an allowed executable by its full path and checks what started.
boost::asio::awaitable<ToolAnswer> launch_app_tool(ToolCallContext& context,
                                                   const json::Value& arguments);
// open_url: opens a checked http or https address in an allowed running app.
boost::asio::awaitable<ToolAnswer> open_url_tool(ToolCallContext& context,
                                                 const json::Value& arguments);

}  // namespace tessary::computer
