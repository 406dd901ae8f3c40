#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "computer/look_verdict.hpp"
#include "computer/tools/app_resolve.hpp"
#include "computer/tools/text_match.hpp"
#include "computer/tools/tool_call_context.hpp"
#include "computer/tools/tool_result.hpp"

namespace tessary::computer {

// The most bytes and characters (Unicode scalar values) of one action's text.
inline constexpr std::size_t kActionTextMaxBytes = 10'000;
inline constexpr std::size_t kActionTextMaxChars = 4'000;
// The most characters of a wait's "value", and the longest and default wait of the wait tool.
inline constexpr std::size_t kWaitValueMaxChars = 500;
inline constexpr std::uint64_t kWaitToolCapMs = 30'000;
inline constexpr std::uint64_t kWaitToolDefaultMs = 10'000;
// The most bytes of an after-action answer before its "after_action" is shortened.
inline constexpr std::size_t kAfterActionMaxBytes = 122'880;
// How long the helper may take to act.
inline constexpr std::string_view kActingTimeoutOption = "--timeout-ms=30000";

// The outward phrases of one call: absent when the call has no "_look" member.
using OutwardList = std::optional<std::vector<OutwardPhrase>>;

// The characters of `text`, or invalid when it holds more than 4000 of them or more than
// 10000 bytes.
std::expected<std::size_t, ToolError> text_limit_check(std::string_view text);

// The element actions of act, in their order.
inline constexpr std::string_view kActActions[] = {
    "click",  "set_value", "type",   "clear",     "select", "toggle",      "check",       "uncheck",
    "expand", "collapse",  "scroll", "scroll_to", "focus",  "right_click", "double_click"};
bool act_action_known(std::string_view action);
// set_value, type and select: the actions that send "value".
bool act_action_writes(std::string_view action);
// The helper's subcommand of an action: "_" becomes "-".
std::string act_subcommand(std::string_view action);
// The scroll direction of act's arguments ("down" when absent), or the refusal.
std::expected<std::string, ToolError> act_direction_read(const json::Value& arguments);
// The value check of act: a writing action needs a string "value" within the text limit.
std::expected<void, ToolError> act_value_check(std::string_view action,
                                               const json::Value& arguments);
// The wait tool's predicate, value and timeout; the value is only present for "value".
struct WaitRequest {
  std::string predicate;
  std::optional<std::string> value;
  std::uint64_t timeout_ms = kWaitToolDefaultMs;
};
// Reads the predicate, the value's type and the timeout; the value's length is checked apart.
std::expected<WaitRequest, ToolError> wait_request_read(const json::Value& arguments);
// Invalid "Keep `value` under 500 characters." for a longer value.
std::expected<void, ToolError> wait_value_check(const WaitRequest& request);

// "role:text", "role" or ":text".
std::string wait_spec(const WaitOptions& options);
// Inserts the wait condition and its timeout just before the first "--" (or at the end).
void wait_options_insert(std::vector<std::string>& args, const WaitOptions& options);

// The "ref_id" of the deepest node whose "states" holds "focused" (the last met at equal
// depth), walking "children" depth first.
std::optional<std::string> focused_ref_find(const json::Value& tree);

// Runs an acting command: with wait options, the condition goes in before "--" and an answer
// that carries the state after the action is recorded for `app` and reshaped.
boost::asio::awaitable<ToolAnswer> after_action_wait(std::vector<std::string> args,
                                                     ToolCallContext& context,
                                                     const std::optional<WaitOptions>& wait,
                                                     const ResolvedApp& app);

// The tools. Arguments and options are borrowed for the whole call.
boost::asio::awaitable<ToolAnswer> act_tool(ToolCallContext& context, const json::Value& arguments,
                                            std::optional<WaitOptions> wait, OutwardList outward);
boost::asio::awaitable<ToolAnswer> type_text_tool(ToolCallContext& context,
                                                  const json::Value& arguments,
                                                  std::optional<WaitOptions> wait,
                                                  OutwardList outward);
boost::asio::awaitable<ToolAnswer> press_keys_tool(ToolCallContext& context,
                                                   const json::Value& arguments,
                                                   std::optional<WaitOptions> wait,
                                                   OutwardList outward);
boost::asio::awaitable<ToolAnswer> key_tool(ToolCallContext& context, const json::Value& arguments,
                                            std::optional<WaitOptions> wait, OutwardList outward);
boost::asio::awaitable<ToolAnswer> wait_tool(ToolCallContext& context,
                                             const json::Value& arguments);

}  // namespace tessary::computer
