#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "computer/gate_reason.hpp"
#include "computer/runner.hpp"
#include "computer/tools/element_node.hpp"
#include "computer/tools/text_match.hpp"

namespace tessary::computer {

// Why a tool call failed.
enum class ToolErrorKind : std::uint8_t {
  kRefused,       // a gate reason
  kInvalid,       // one sentence for the agent
  kHelperError,   // the helper answered with an error
  kAfterCheck,    // an action was delivered but the awaited condition did not come
  kHelperFailed,  // the helper gave no usable answer
};

struct ToolError {
  ToolErrorKind kind = ToolErrorKind::kInvalid;
  GateReason reason;                                     // refused
  std::string sentence;                                  // invalid
  HelperError helper;                                    // helper_error, after_check
  WaitOptions condition;                                 // after_check
  RunFailureKind failure = RunFailureKind::kUnreadable;  // helper_failed

  static ToolError refused(GateReason reason);
  static ToolError invalid(std::string sentence);
  static ToolError helper_error(HelperError error);
  static ToolError after_check(HelperError error, WaitOptions condition);
  static ToolError helper_failed(RunFailureKind kind);
};

// A tool's answer: a tool result object, or the failure.
using ToolAnswer = std::expected<json::Value, ToolError>;

// The ceiling and the default of a wait's "timeout_ms", and the longest role and text.
inline constexpr std::uint64_t kWaitTimeoutCapMs = 12000;
inline constexpr std::uint64_t kWaitTimeoutDefaultMs = 10000;
inline constexpr std::size_t kWaitRoleMaxBytes = 40;
inline constexpr std::size_t kWaitTextMaxChars = 500;
// The most string items of "_look.outward" that are read.
inline constexpr std::size_t kOutwardItemLimit = 1024;

// {"content":[{"type":"text","text":<value as compact JSON>}],"isError":false}; object members
// sorted by key.
json::Value tool_result_json(const json::Value& value);
// {"content":[{"type":"text","text":text}],"isError":true}.
json::Value tool_error_text_result(std::string_view text);

// The member when it is a non-empty string, else invalid "`key` is required.".
std::expected<std::string_view, ToolError> tool_arg_str(const json::Value& arguments,
                                                        std::string_view key);
// The member when it is a non-empty string, else none.
std::optional<std::string_view> tool_arg_opt_str(const json::Value& arguments,
                                                 std::string_view key);

// The "until" or "until_gone" condition of an acting tool, none, or the first failed check.
std::expected<std::optional<WaitOptions>, ToolError> tool_wait_options(
    const json::Value& arguments);

// The call's outward list from "_look": none without the member, else the phrases of the first
// kOutwardItemLimit string items of "_look.outward" (possibly none).
std::optional<std::vector<OutwardPhrase>> tool_look_outward(const json::Value& arguments);

// The size refusal of an answer or a text: invalid `sentence` when `bytes` exceeds `limit`
// (a length equal to the limit passes).
std::expected<void, ToolError> tool_size_check(std::size_t bytes, std::size_t limit,
                                               std::string_view sentence);

// The member `key` of `object`, or null when `object` is no object or lacks it.
const json::Value* tool_arg_member(const json::Value& object, std::string_view key);

// The value when it is a JSON integer of at least 0, else none (also for null).
std::optional<std::uint64_t> tool_arg_whole(const json::Value* value);

// The compact JSON text of `value`, members sorted.
std::string tool_json_text(const json::Value& value);

}  // namespace tessary::computer
