#pragma once

#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "computer/tools/tool_call_context.hpp"
#include "computer/tools/tool_result.hpp"

namespace tessary::computer {

// The most bytes of a snapshot or find answer sent to the agent, as compact JSON.
inline constexpr std::size_t kReadingAnswerMaxBytes = 122'880;
// The most characters of find's "role" and "name".
inline constexpr std::size_t kFindTextMaxChars = 500;
// How long the helper may take to read the interface.
inline constexpr std::string_view kReadingTimeoutOption = "--timeout-ms=15000";

// Whether the app's executable (the part of its id after the last "\", lower-cased) is one
// whose window snapshot is taken as a skeleton unless asked otherwise.
bool app_is_dense(std::string_view app_id);

// snapshot: the app's interface as an element tree, recorded in the snapshot ledger.
boost::asio::awaitable<ToolAnswer> snapshot_tool(ToolCallContext& context,
                                                 const json::Value& arguments);
// find: elements by role and name, recorded like a snapshot.
boost::asio::awaitable<ToolAnswer> find_tool(ToolCallContext& context,
                                             const json::Value& arguments);
// get: one property of an element of a current snapshot ("is" for enabled).
boost::asio::awaitable<ToolAnswer> get_tool(ToolCallContext& context, const json::Value& arguments);

}  // namespace tessary::computer
