#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "computer/look/look_result.hpp"
#include "computer/look_verdict.hpp"
#include "computer/tools/text_match.hpp"
#include "computer/tools/tool_call_context.hpp"
#include "computer/tools/tool_result.hpp"

namespace tessary::computer {

// The looks of the acting tools. Each goes on at once without an outward list or without an
// attended or approved claim; otherwise the approval cards decide, keyed by the target's
// description.

// What acting on `ref` would touch: the node stored under the whole reference in its
// snapshot's nodes, else a look this device could not take. Keyed "Ref(<ref>)".
boost::asio::awaitable<std::expected<void, ToolError>> act_look(
    ToolCallContext& context, const std::optional<std::vector<OutwardPhrase>>& phrases,
    LookAction action, std::string ref);

// What pressing Return (`modified` when with ctrl, alt or cmd) would do in the focused field of
// `target` (its pid, or whatever has the focus): the field itself, then the default button or
// the send-like buttons near it. Keyed "Return(Some(<pid>),<modified>)" or
// "Return(None,<modified>)".
boost::asio::awaitable<std::expected<void, ToolError>> focused_field_look(
    ToolCallContext& context, const std::optional<std::vector<OutwardPhrase>>& phrases,
    LookTarget target, bool modified);

// The outward verdict of a look at the buttons near the focus: the first name of any pressable
// node, in order, that the outward rule of its kind matches.
std::optional<LookVerdict> look_outward_any(const std::vector<OutwardPhrase>& phrases,
                                            const LookResult& look);

}  // namespace tessary::computer
