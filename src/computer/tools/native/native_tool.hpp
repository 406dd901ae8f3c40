#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "computer/tools/dispatcher.hpp"
#include "computer/tools/tool_call_context.hpp"
#include "computer/tools/tool_result.hpp"

namespace tessary::computer {

// The computer tool: one action, or a list of up to 12, run in order through the tools of
// `bodies` (mouse_move, scroll_at, mouse_click, drag, type_text, key), then a fresh picture of
// the whole display from its "screenshot" body, optionally cut to the zoom region, with a short
// text. Pointer actions need this tool's own whole-screen picture of the last 300 seconds.
boost::asio::awaitable<ToolAnswer> native_computer_tool(ToolCallContext& context,
                                                        const json::Value& arguments,
                                                        const ToolBodies& bodies);

}  // namespace tessary::computer
