#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "computer/tools/element_node.hpp"
#include "computer/tools/tool_call_context.hpp"
#include "computer/tools/tool_result.hpp"

namespace tessary::computer {

// The time one steps call may spend starting steps, from the end of its checks.
inline constexpr std::uint64_t kStepsBudgetMs = 45'000;
// The most bytes of a steps answer.
inline constexpr std::size_t kStepsAnswerMaxBytes = 122'880;
inline constexpr std::string_view kStepsLogTarget = "app_lib::computer::tools::steps";
inline constexpr std::string_view kStepResultTooLarge =
    "Too large to show beside the other steps: read the state.";

// One checked step: its tool, its wait condition, how long it may wait (its wait's timeout or
// its condition's) and its arguments with the call's app and intent filled in.
struct PreparedStep {
  std::string tool;
  std::optional<WaitOptions> wait;
  std::uint64_t expected_wait_ms = 0;
  json::Value arguments;
};

// Checks one step of a call on `app` before anything runs.
std::expected<PreparedStep, ToolError> steps_validate(ToolCallContext& context,
                                                      std::string_view app, const json::Value& step,
                                                      const json::Value& call_arguments);

// {"delivered":N,"steps":entries}, shrunk in three rounds until its compact JSON fits `limit`
// bytes: each result's "after_action", then each whole result, then each result replaced by a
// short sentence; after that it is used as it is.
json::Value step_result_write(std::vector<json::Value> entries, std::size_t delivered,
                              std::size_t limit);

// "", "Step F did not run. " or "Steps F-L did not run. ".
std::string steps_not_run_text(std::size_t first, std::size_t last);

// The steps tool: up to ten act, type_text, press_keys, key and wait steps in one app, in
// order, stopping at the first that fails or could run past the time budget.
boost::asio::awaitable<ToolAnswer> steps_tool(ToolCallContext& context,
                                              const json::Value& arguments);

}  // namespace tessary::computer
