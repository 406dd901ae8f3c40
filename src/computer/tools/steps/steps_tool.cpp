/*
 * Runs a list of UI steps against one app as a single tool call. steps_tool first puts the list
 * through steps_validate, so a bad step late in it ends the call before anything is delivered, and
 * then step_run hands the prepared steps in order to their own tools. The steps share one AppPin,
 * and the time budget is checked before each start. The first failure, refusal or budget stop ends
 * the run, and the steps after it are listed as not started. A stopped call comes back as an error
 * holding a summary line and the JSON report, except that a refusal of step 1 is passed on
 * unchanged.
 */
#include "computer/tools/steps/steps_tool.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/json/reader.hpp"
#include "base/log.hpp"
#include "base/text/ascii.hpp"
#include "computer/computer_state.hpp"
#include "computer/runner.hpp"
#include "computer/tools/acting.hpp"
#include "computer/tools/element_ref.hpp"
#include "computer/tools/frames.hpp"
#include "computer/tools/gate.hpp"
#include "computer/tools/key_combo.hpp"
#include "computer/tools/road.hpp"
#include "computer/tools/steps/app_pin.hpp"
#include "computer/tools/steps/steps_definition.hpp"

namespace tessary::computer {

namespace {

// Both step_arguments_check and step_run treat the last name, wait, as the case left over after
// the others. A name added here without a branch in each of them would be checked and run as a
// wait.
constexpr std::string_view kStepTools[] = {"act", "type_text", "press_keys", "key", "wait"};

std::unexpected<ToolError> invalid(std::string sentence) {
  return std::unexpected(ToolError::invalid(std::move(sentence)));
}

std::unexpected<ToolError> failed(ToolError error) { return std::unexpected(std::move(error)); }

// The checks of each tool's own arguments; the expected wait of a wait step.
std::expected<std::uint64_t, ToolError> step_arguments_check(ToolCallContext& context,
                                                             std::string_view app,
                                                             std::string_view tool,
                                                             const json::Value& step) {
  if (tool == "press_keys" || tool == "key") {
    auto keys = tool_arg_str(step, "keys");
    if (!keys) return failed(std::move(keys.error()));
    if (auto parsed = key_combo_parse(context.windows, *keys); !parsed) {
      // Refused rather than invalid: steps_tool adds "Step N:" to invalid errors only, so this one
      // reaches the caller with its kind and reason intact.
      return failed(ToolError::refused(std::move(parsed.error())));
    }
    if (tool == "press_keys") return 0;
    // A key step carries no ref to say where it goes; the agent's latest screenshot decides that.
    // Without an agent id or a state there is no frame to look up, and the step is turned down.
    std::optional<ScreenFrame> frame;
    if (!context.agent_id.empty() && context.state != nullptr) {
      frame = frame_latest(*context.state, context.agent_id);
    }
    if (!frame) return invalid("key needs a screenshot of the app first.");
    // A whole-screen frame passes for any app. A window frame must carry the call's app id,
    // compared without regard to ASCII case.
    if (!frame->whole_screen && !text::ascii_iequal(frame->app_id, app)) {
      return invalid(fmt::format(
          "key goes to the app of your latest screenshot, which is not {}. Take a screenshot of "
          "{} first.",
          app, app));
    }
    return 0;
  }
  if (tool == "type_text") {
    const json::Value* text = tool_arg_member(step, "text");
    if (text == nullptr || !text->is_string()) return invalid("`text` is required.");
    if (auto limited = text_limit_check(text->get_ref<const std::string&>()); !limited) {
      return failed(std::move(limited.error()));
    }
    return 0;
  }
  if (tool == "act") {
    if (auto ref = tool_arg_str(step, "ref"); !ref) return failed(std::move(ref.error()));
    auto action = tool_arg_str(step, "action");
    if (!action) return failed(std::move(action.error()));
    if (!act_action_known(*action)) {
      return invalid(fmt::format("`action` {} is not supported.", *action));
    }
    if (auto checked = act_value_check(*action, step); !checked) {
      return failed(std::move(checked.error()));
    }
    // A direction given with another action is not examined here.
    if (*action == "scroll") {
      if (auto direction = act_direction_read(step); !direction) {
        return failed(std::move(direction.error()));
      }
    }
    return 0;
  }
  // Only wait is left, since steps_validate has already matched the name against kStepTools. The
  // timeout returned below becomes the step's expected_wait_ms; the branches above return 0
  // because their wait, if they have one, comes from until or until_gone.
  if (auto ref = tool_arg_str(step, "ref"); !ref) return failed(std::move(ref.error()));
  auto request = wait_request_read(step);
  if (!request) return failed(std::move(request.error()));
  if (auto checked = wait_value_check(*request); !checked) {
    return failed(std::move(checked.error()));
  }
  return request->timeout_ms;
}

// The run stops at the first step that is not ok, so the count of delivered steps is also the
// number of the last one, and 4 can be told as "Steps 1-4".
std::string delivered_text(std::size_t delivered) {
  if (delivered == 0) return "No step before it ran.";
  if (delivered == 1) return "Step 1 was delivered.";
  return fmt::format("Steps 1-{} were delivered.", delivered);
}

// The step's answer as the entry shows it: its first text parsed as JSON, else that text.
json::Value step_answer(const json::Value& result) {
  const json::Value* content = tool_arg_member(result, "content");
  // A result without usable text gives an empty answer instead of an error, because the step
  // itself did succeed.
  if (content == nullptr || !content->is_array() || content->empty()) return "";
  const json::Value* text = tool_arg_member(content->front(), "text");
  if (text == nullptr || !text->is_string()) return "";
  auto parsed = json::parse(text->get_ref<const std::string&>());
  if (!parsed) return *text;
  return std::move(*parsed);
}

// Clamps at the maximum instead of wrapping. With a = 5 and b = max - 2, max - b is 2, so the sum
// is held at max; wrapped, it would come out as 2 and slip under the time budget.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The context and step are taken by reference and used across the await, so the caller must keep
// both alive until it finishes. A wait gets no condition, since steps_validate turns down a wait
// that has one.
boost::asio::awaitable<ToolAnswer> step_run(
    ToolCallContext& context, const PreparedStep& step,
    const std::optional<std::vector<OutwardPhrase>>& outward) {
  if (step.tool == "act") co_return co_await act_tool(context, step.arguments, step.wait, outward);
  if (step.tool == "type_text") {
    co_return co_await type_text_tool(context, step.arguments, step.wait, outward);
  }
  if (step.tool == "press_keys") {
    co_return co_await press_keys_tool(context, step.arguments, step.wait, outward);
  }
  if (step.tool == "key") co_return co_await key_tool(context, step.arguments, step.wait, outward);
  co_return co_await wait_tool(context, step.arguments);
}

// With kBudget the step at hand never started; with kFailed and kRefused it was tried. The summary
// counts the steps that did not run accordingly.
enum class StopReason { kNone, kFailed, kRefused, kBudget };

}  // namespace

// The first check that fails decides the error. Its sentence has no step number, as the position
// is known only to steps_tool, which adds it. The prepared step owns a copy of its arguments.
std::expected<PreparedStep, ToolError> steps_validate(ToolCallContext& context,
                                                      std::string_view app, const json::Value& step,
                                                      const json::Value& call_arguments) {
  if (!step.is_object()) {
    return invalid("Each step is an object: {tool, ...that tool's arguments}.");
  }
  // Tested before the tool name, and the mere presence of the key is enough:
  // {"tool":"act","steps":1} ends here.
  if (step.contains("steps")) return invalid("A step cannot hold steps.");
  const json::Value* tool_member = tool_arg_member(step, "tool");
  const std::string tool =
      tool_member != nullptr && tool_member->is_string() ? tool_member->get<std::string>() : "";
  if (std::find(std::begin(kStepTools), std::end(kStepTools), tool) == std::end(kStepTools)) {
    return invalid("`tool` is one of act, type_text, press_keys, key or wait.");
  }
  if (const json::Value* step_app = tool_arg_member(step, "app"); step_app != nullptr) {
    // A step may repeat the app, but only in exactly the call's spelling; refs and frames are
    // matched without regard to ASCII case.
    if (!step_app->is_string() || step_app->get_ref<const std::string&>() != app) {
      return invalid("Every step acts in the call's app: leave app out of the steps.");
    }
  }
  auto wait = tool_wait_options(step);
  if (!wait) return failed(std::move(wait.error()));
  if (*wait && tool == "wait") return invalid("wait does not take until or until_gone.");
  auto waited = step_arguments_check(context, app, tool, step);
  if (!waited) return failed(std::move(waited.error()));
  // Covers any step that names a ref, including tools whose own check above does not ask for one.
  // The ref must be known to the state and belong to the call's app.
  if (const std::optional<std::string_view> ref = tool_arg_opt_str(step, "ref")) {
    auto owner = element_ref_lookup(*context.state, *ref);
    if (!owner) return failed(std::move(owner.error()));
    if (!text::ascii_iequal(owner->app, app)) {
      return invalid(
          fmt::format("Its ref is from another app, not {}. Take a snapshot of {}.", app, app));
    }
  }
  PreparedStep prepared;
  prepared.tool = tool;
  prepared.wait = *wait;
  // This is the figure the time budget counts: a wait with timeout_ms 10000 gives 10000, a click
  // with until gives that condition's timeout, and a plain click gives 0.
  prepared.expected_wait_ms = tool == "wait" ? *waited : (*wait ? (*wait)->timeout_ms : 0);
  prepared.arguments = step;
  // Leaves the arguments in the form the tool takes when called by itself: no "tool", and always
  // an "app".
  prepared.arguments.erase("tool");
  prepared.arguments["app"] = std::string(app);
  const json::Value* intent = tool_arg_member(call_arguments, "intent");
  // An intent key in the step wins, whatever its value; the call's intent is copied only if it is
  // a string.
  if (!step.contains("intent") && intent != nullptr && intent->is_string()) {
    prepared.arguments["intent"] = *intent;
  }
  return prepared;
}

json::Value step_result_write(std::vector<json::Value> entries, std::size_t delivered,
                              std::size_t limit) {
  json::Value answer = {{"delivered", delivered}, {"steps", std::move(entries)}};
  const auto fits = [&] { return tool_json_text(answer).size() <= limit; };
  if (fits()) return answer;
  // Refers into answer, so whatever is shortened below is seen by the next fits().
  json::Value& steps = answer["steps"];
  for (int round = 0; round < 3; ++round) {
    for (json::Value& entry : steps) {
      // Failed, refused and not started entries have no result and stay as they are, so their
      // error text is never cut.
      if (!entry.contains("result")) continue;
      json::Value& result = entry["result"];
      if (round == 0) {
        if (!result.is_object() || !result.contains("after_action")) continue;
        result["after_action"] = json_strings_truncate(result["after_action"]);
      } else if (round == 1) {
        result = json_strings_truncate(result);
      } else {
        result = std::string(kStepResultTooLarge);
      }
      // Measured after each change, so shrinking goes from the first step on and stops as soon as
      // it can: later results may stay whole while earlier ones are cut.
      if (fits()) return answer;
    }
  }
  return answer;
}

std::string steps_not_run_text(std::size_t first, std::size_t last) {
  // Happens when the last step is the one that failed: for 5 of 5 the range is 6 to 5. The other
  // sentences end in a space so the caller can put the next one straight after.
  if (last < first) return {};
  if (first == last) return fmt::format("Step {} did not run. ", first);
  return fmt::format("Steps {}-{} did not run. ", first, last);
}

boost::asio::awaitable<ToolAnswer> steps_tool(ToolCallContext& context,
                                              const json::Value& arguments) {
  auto app_arg = tool_arg_str(arguments, "app");
  if (!app_arg) co_return std::unexpected(std::move(app_arg.error()));
  const std::string app(*app_arg);
  const json::Value* steps = tool_arg_member(arguments, "steps");
  if (steps == nullptr || !steps->is_array()) {
    co_return invalid(fmt::format("`steps` is required: a list of 1 to {} steps.", kStepsLimit));
  }
  if (steps->size() > kStepsLimit) {
    co_return invalid(fmt::format(
        "At most {} steps in one call. Send the first {}, read the state, then the rest. No step "
        "ran.",
        kStepsLimit, kStepsLimit));
  }
  std::vector<PreparedStep> prepared;
  for (std::size_t i = 0; i < steps->size(); ++i) {
    auto step = steps_validate(context, app, (*steps)[i], arguments);
    if (!step) {
      // Other kinds go out untouched, so that the caller still sees their kind and reason.
      if (step.error().kind == ToolErrorKind::kInvalid) {
        co_return invalid(fmt::format("Step {}: {} No step ran.", i + 1, step.error().sentence));
      }
      co_return std::unexpected(std::move(step.error()));
    }
    prepared.push_back(std::move(*step));
  }
  // Read once from the call's arguments, not from the single steps, and applied to each step but a
  // wait.
  const std::optional<std::vector<OutwardPhrase>> outward = tool_look_outward(arguments);
  AppPin pin(app);
  // The pin is set on a copy, so the caller's context never points at this coroutine's local.
  ToolCallContext step_context = context;
  step_context.pin = &pin;
  async::Clock& clock = context.state->clock();
  const async::Clock::SteadyTime start = clock.steady_now();

  std::vector<json::Value> entries;
  StopReason stop = StopReason::kNone;
  std::size_t delivered = 0;
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    const PreparedStep& step = prepared[i];
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start).count();
    // A negative count cast to unsigned would become huge and stop the call.
    const std::uint64_t used = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
    // After 40 s, a wait of 10000 ms makes 50000 and is not started, while a plain click makes
    // 40000 and runs. A sum of exactly 45000 still starts. The check looks at expected time only;
    // a step already running is not cut off here.
    if (saturating_add(used, step.expected_wait_ms) > kStepsBudgetMs) {
      stop = StopReason::kBudget;
      break;
    }
    // A fresh copy for each step: what a tool changes in its context is not carried to the next,
    // while the pin behind the pointer stays shared.
    ToolCallContext run_context = step_context;
    auto answer = co_await step_run(run_context, step, outward);
    json::Value entry = {{"i", i + 1}, {"tool", step.tool}};
    if (answer) {
      entry["status"] = "ok";
      entry["result"] = step_answer(*answer);
      entries.push_back(std::move(entry));
      ++delivered;
      continue;
    }
    const ToolError& error = answer.error();
    const bool refused = error.kind == ToolErrorKind::kRefused;
    // Nothing has been delivered yet, so there is no progress to report and the refusal keeps its
    // own kind and reason.
    if (refused && i == 0) co_return std::unexpected(std::move(answer.error()));
    entry["status"] = refused ? "refused" : "failed";
    entry["error"] = tool_failure_text(error, context.windows);
    if (error.kind == ToolErrorKind::kHelperError || error.kind == ToolErrorKind::kAfterCheck) {
      log::warn(kStepsLogTarget, "computer: tool={} step={} sidecar code={}", step.tool, i + 1,
                sidecar_code(error));
    }
    entries.push_back(std::move(entry));
    stop = refused ? StopReason::kRefused : StopReason::kFailed;
    break;
  }
  // Each step that was tried has one entry, so the size is the index of the first step without
  // one: i after a budget stop, i + 1 after a failure. After a full run the loop does nothing.
  for (std::size_t i = entries.size(); i < prepared.size(); ++i) {
    json::Value entry = {{"i", i + 1}, {"tool", prepared[i].tool}, {"status", "not_started"}};
    if (stop == StopReason::kBudget) entry["reason"] = "budget";
    entries.push_back(std::move(entry));
  }
  if (stop == StopReason::kNone) {
    co_return tool_result_json(
        step_result_write(std::move(entries), delivered, kStepsAnswerMaxBytes));
  }
  // Entries before the stop are all ok, so this is the number of the step that stopped the call,
  // for each stop reason.
  const std::size_t n = delivered + 1;
  const std::size_t total = prepared.size();
  std::string summary;
  if (stop == StopReason::kBudget) {
    summary = fmt::format(
        "Step {} of {} did not start: it could run past this call's time limit. {} {}Do not "
        "repeat this call: read the state and continue from step {}.",
        n, total, delivered_text(delivered), steps_not_run_text(n, total), n);
  } else {
    summary = fmt::format(
        "Step {} of {} ({}) {}; its error below says whether it reached the app. {} {}Do not "
        "repeat this call: read the state and continue from the first step that did not run.",
        n, total, prepared[n - 1].tool, stop == StopReason::kRefused ? "was refused" : "failed",
        delivered_text(delivered), steps_not_run_text(n + 1, total));
  }
  // The summary and its newline share the byte limit with the JSON. A summary of 300 bytes leaves
  // 122880 - 301 = 122579; the test below keeps the unsigned subtraction from wrapping.
  const std::size_t used = summary.size() + 1;
  const std::size_t limit = used > kStepsAnswerMaxBytes ? 0 : kStepsAnswerMaxBytes - used;
  const json::Value answer = step_result_write(std::move(entries), delivered, limit);
  // The summary must stay on one line: the first newline marks where the JSON begins.
  co_return invalid(summary + "\n" + tool_json_text(answer));
}

}  // namespace tessary::computer
