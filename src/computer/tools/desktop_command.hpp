#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "computer/tools/tool_call_context.hpp"
#include "computer/tools/tool_result.hpp"

namespace tessary::computer {

// Whether a helper subcommand only lists things, so it is never claimed.
bool helper_command_lists_only(std::string_view subcommand);

// The refusal of a helper command line holding NUL, which no process argument can carry.
inline constexpr std::string_view kNulInArgument =
    "A text of this call holds the character U+0000, which cannot be passed to the app. Nothing "
    "ran.";

// Runs one helper command for a tool: the target check, the call's claim unless it only lists,
// then the call's overlay runner. The helper's data, or the refusal, the helper's error (whole)
// or the run's failure kind.
boost::asio::awaitable<std::expected<json::Value, ToolError>> desktop_command_run(
    ToolCallContext& context, std::vector<std::string> args);

// Runs one office script request for a tool: the target check, the call's claim (when the call
// has a state), then the call's script runner. The script's answer, or the refusal or the run's
// failure kind (missing without a runner).
boost::asio::awaitable<std::expected<json::Value, ToolError>> office_script_run(
    ToolCallContext& context, const json::Value& request);

}  // namespace tessary::computer
