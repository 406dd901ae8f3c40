#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "computer/tools/dispatcher.hpp"
#include "computer/tools/element_node.hpp"
#include "computer/tools/text_match.hpp"
#include "computer/tools/tool_call_context.hpp"
#include "computer/tools/tool_result.hpp"

namespace tessary::computer {

inline constexpr std::string_view kBrowserMacOnly =
    "The browser tools work on a Mac only for now. Use snapshot and act.";
inline constexpr std::string_view kBrowserUrlText =
    "`url` must be the http or https address browser_read returned for this tab.";
inline constexpr std::string_view kNeverFillsSecrets =
    "This device never fills password, card or one-time-code fields; ask the person to type it.";
inline constexpr std::size_t kBrowserActionLimit = 10;
inline constexpr std::size_t kBrowserUrlChars = 4096;
inline constexpr std::size_t kBrowserSelChars = 1000;
inline constexpr std::size_t kBrowserValueChars = 4000;
inline constexpr std::size_t kBrowserValueBytes = 10000;

// The canonical bundle identifier of a supported browser (matched without regard to ASCII
// case), or "" for any other.
std::string browser_bundle_id(std::string_view identifier);
// The browser's name for a canonical identifier, or "".
std::string_view browser_name(std::string_view bundle);

// The refusal of an address that is not a plain http or https address, or none.
std::optional<ToolError> browser_url_check(std::string_view url);
// Whether the text holds a run of 13 to 19 digits (of any script) that passes the Luhn check.
bool card_number_in_text(std::string_view text);
// The actions as the script takes them ({"sel","do"} and "value" for set and select), or the
// first refusal.
std::expected<json::Value, ToolError> browser_actions_validate(const json::Value& actions);

// The three script requests.
json::Value browser_read_request(std::string_view bundle);
json::Value browser_look_request(std::string_view bundle, std::string_view url,
                                 const json::Value& actions);
json::Value browser_act_request(std::string_view bundle, std::string_view url,
                                const json::Value& actions);

// Past the gate: the target check, the call's claim, the script run and the answer's "page"
// object, or the refusal a failing answer means. `app_name` names the browser in the texts.
boost::asio::awaitable<std::expected<json::Value, ToolError>> browser_script_call(
    ToolCallContext& context, const json::Value& request, std::string_view app_name,
    bool may_have_changed);
// The sentence for a failing answer.
std::string browser_failure_text(const json::Value& answer, std::string_view bundle,
                                 std::string_view app_name, bool may_have_changed);

// The read result: the page's keys only, secret fields masked.
json::Value browser_page_result(const json::Value& page);
// A form field with its value hidden when it is secret; other values unchanged.
json::Value browser_field_mask(const json::Value& field);
// One optional node per look item, or none when the page has no "looks" array.
std::optional<std::vector<std::optional<LookNode>>> browser_look_result(const json::Value& page);
// The text of an act error code.
std::string_view browser_act_error_text(std::string_view code);

// The act result of `count` requested actions and the script's "page": {"steps", "delivered"}
// plus the "note" when all were delivered. `first_open` is the 1-based number of the first
// failed or unknown action, 0 when none.
struct BrowserActResult {
  json::Value result;
  std::size_t first_open = 0;
  std::size_t delivered = 0;
};
BrowserActResult browser_act_result(const json::Value& actions, const json::Value& page);
// The act tool's answer: the result with its note when every action was delivered, else the
// did-not-complete refusal followed by a line feed and the result.
ToolAnswer browser_act_answer(const json::Value& actions, const json::Value& page);

// The look before acting: goes on at once without an outward list or without an attended or
// approved claim; otherwise the look script reads what each action would touch and the approval
// cards decide, keyed "Page(<bundle>,<url>)".
boost::asio::awaitable<std::expected<void, ToolError>> browser_act_look(
    ToolCallContext& context, const std::optional<std::vector<OutwardPhrase>>& phrases,
    std::string_view bundle, std::string_view app_name, std::string_view url,
    const json::Value& actions);

boost::asio::awaitable<ToolAnswer> browser_read_tool(ToolCallContext& context,
                                                     const json::Value& arguments,
                                                     const ToolOptions& options);
boost::asio::awaitable<ToolAnswer> browser_act_tool(ToolCallContext& context,
                                                    const json::Value& arguments,
                                                    const ToolOptions& options);
// Registers browser_read and browser_act.
void browser_tool_bodies_add(ToolBodies& bodies);

}  // namespace tessary::computer
