#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "computer/tools/app_resolve.hpp"
#include "computer/tools/tool_call_context.hpp"
#include "computer/tools/tool_result.hpp"

namespace tessary::computer {

// Checks that `window_id` names a window of the resolved app's instance: "list-windows
// --app=<name>" must answer an array holding an object whose "id" equals the window id (byte
// for byte) and whose "pid" equals the app's run. Gives the option "--window-id=<id>"; else
// invalid "<id> is not a window of <name>.", or the helper command's own failure.
boost::asio::awaitable<std::expected<std::string, ToolError>> window_id_check(
    ToolCallContext& context, const ResolvedApp& app, std::string window_id);

}  // namespace tessary::computer
