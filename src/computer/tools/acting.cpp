/*
 * Turns tool calls that act on an element, type text, press keys or wait on an element into
 * command lines for the desktop helper, and shapes the replies. The acting tools share one path:
 * read the arguments, resolve the app, take a look where one applies, announce the intent, then
 * run the command through after_action_wait. Each stage returns early with its error, so no action
 * is announced or sent once a check has failed. Wait options add a condition to that same command
 * and change the form of the answer. Snapshots met on the way go into the ledger of the shared
 * computer state, under the resolved app.
 */
#include "computer/tools/acting.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "computer/computer_state.hpp"
#include "computer/escape.hpp"
#include "computer/runner.hpp"
#include "computer/tools/acting_look.hpp"
#include "computer/tools/desktop_command.hpp"
#include "computer/tools/element_node.hpp"
#include "computer/tools/element_ref.hpp"
#include "computer/tools/intent.hpp"
#include "computer/tools/key_combo.hpp"
#include "computer/tools/pixel_tools.hpp"
#include "computer/tools/pre_action_look.hpp"
#include "computer/tools/screenshot.hpp"

namespace tessary::computer {

namespace {

constexpr std::string_view kNoFrontWindow =
    "No app window is in front. Click the field first, then type.";

std::unexpected<ToolError> invalid(std::string sentence) {
  return std::unexpected(ToolError::invalid(std::move(sentence)));
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" is the bytes C3 A9, and
// just C3 counts, which gives 1. The text is not validated here.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Needs a JSON true. An absent member, null, 1 or the string "true" all read as false rather than
// as an error.
bool physical(const json::Value& arguments) {
  const json::Value* member = tool_arg_member(arguments, "physical");
  return member != nullptr && member->is_boolean() && member->get<bool>();
}

// Treats an absent member and an explicit null alike, so a caller may index the member once this
// has returned true.
bool non_null(const json::Value& object, std::string_view key) {
  const json::Value* member = tool_arg_member(object, key);
  return member != nullptr && !member->is_null();
}

// The group settles two things in act_tool: which look comes before the action, if any, and
// whether "value" follows the reference on the command line.
enum class ActGroup { kWriting, kClearing, kPressing, kMoving };

ActGroup act_group(std::string_view action) {
  if (act_action_writes(action)) return ActGroup::kWriting;
  if (action == "clear") return ActGroup::kClearing;
  if (action == "expand" || action == "collapse" || action == "scroll" || action == "scroll_to" ||
      action == "focus") {
    return ActGroup::kMoving;
  }
  // Pressing is the fallback, so a new entry in kActActions with no case above gets the click look
  // instead of none. "toggle" and "right_click" end up here.
  return ActGroup::kPressing;
}

// best and best_depth are shared by the whole recursion, and a node is weighed before its
// children. A focused node without a string "ref_id" is no candidate, but its children are still
// walked. Because of the >=, focused nodes met at depths 2, 3 and 3 leave the second one at depth
// 3 as the result.
void focused_walk(const json::Value& node, std::size_t depth, std::size_t& best_depth,
                  std::optional<std::string>& best) {
  if (!node.is_object()) return;
  const json::Value* ref = tool_arg_member(node, "ref_id");
  const json::Value* states = tool_arg_member(node, "states");
  const std::vector<std::string> texts =
      states != nullptr ? states_collect(*states) : std::vector<std::string>{};
  if (ref != nullptr && ref->is_string() &&
      std::find(texts.begin(), texts.end(), "focused") != texts.end() &&
      (!best || depth >= best_depth)) {
    best = ref->get<std::string>();
    best_depth = depth;
  }
  const json::Value* children = tool_arg_member(node, "children");
  if (children == nullptr || !children->is_array()) return;
  for (const json::Value& child : *children) focused_walk(child, depth + 1, best_depth, best);
}

// The after-action answer of an object that carries the state after the action.
json::Value after_action_answer(const json::Value& data, const WaitOptions& wait) {
  json::Value answer = json::Value::object();
  const json::Value* after = tool_arg_member(data, "after_action");
  // The key is set even when the data lacks the member, so every answer of this form has it.
  answer["after_action"] = after != nullptr ? *after : json::Value();
  json::Value until = json::Value::object();
  until["selector"] = wait_spec(wait);
  // The flags are written as true without asking the data, because a wait that timed out arrives
  // as an error in after_action_wait and does not get this far.
  if (wait.gone) {
    until["gone"] = true;
    if (non_null(data, "target_absent")) until["target_absent"] = data["target_absent"];
  } else {
    until["matched"] = true;
  }
  if (non_null(data, "snapshot_id")) until["snapshot_id"] = data["snapshot_id"];
  answer["until"] = std::move(until);
  // A wait for something to go has no "matches" at all. A wait for something to appear always has
  // the list, empty when the data holds no tree.
  if (!wait.gone) {
    std::vector<json::Value> matches;
    if (non_null(data, "tree")) wait_matches_collect(wait, data["tree"], matches);
    json::Value list = json::Value::array();
    for (json::Value& match : matches) list.push_back(std::move(match));
    answer["matches"] = std::move(list);
  }
  if (non_null(data, "surfaces")) answer["surfaces"] = json_strings_truncate(data["surfaces"]);
  // The size is that of the whole answer as JSON text, so a long match list can also bring on the
  // cut, yet "after_action" is the one part shortened here.
  if (tool_json_text(answer).size() > kAfterActionMaxBytes) {
    answer["after_action"] = json_strings_truncate(answer["after_action"]);
  }
  return answer;
}

// Sends a combination, holding Esc-to-stop back while an "escape" is under way (also when the
// press fails or the call is dropped).
boost::asio::awaitable<ToolAnswer> press_run(ToolCallContext& context, std::string combination,
                                             std::vector<std::string> args,
                                             std::optional<WaitOptions> wait, ResolvedApp app) {
  // The suspension sits in the coroutine frame ahead of the await, so its destructor runs whenever
  // the frame goes away. The comparison is with the bare key: a combination that has anything
  // besides "escape" does not suspend.
  std::optional<EscapeSuspension> suspension;
  if (combination == "escape" && context.state != nullptr) suspension.emplace(*context.state);
  // wait and app are this frame's own copies. after_action_wait takes them by reference, and
  // awaiting it here keeps them alive until it is done.
  co_return co_await after_action_wait(std::move(args), context, wait, app);
}

boost::asio::awaitable<void> announce(ToolCallContext& context, const json::Value& arguments) {
  // Without a runner the announcement is skipped and the action still goes ahead. No result comes
  // back, so callers do not branch on it.
  if (context.runner != nullptr) {
    co_await tool_intent_announce(*context.runner, context.agent_name, arguments);
  }
}

}  // namespace

std::expected<std::size_t, ToolError> text_limit_check(std::string_view text) {
  const std::size_t chars = char_count(text);
  // Either limit can be the first to bite: 4,000 characters of four bytes each are 16,000 bytes
  // and fail on bytes, while 4,001 ASCII letters are just 4,001 bytes and fail on characters.
  // Exactly 4,000 letters pass.
  if (text.size() > kActionTextMaxBytes || chars > kActionTextMaxChars) {
    return invalid(fmt::format(
        "Keep one action's text under {} characters ({} bytes). Send longer text as several "
        "type actions.",
        kActionTextMaxChars, kActionTextMaxBytes));
  }
  return chars;
}

bool act_action_known(std::string_view action) {
  return std::find(std::begin(kActActions), std::end(kActActions), action) != std::end(kActActions);
}

bool act_action_writes(std::string_view action) {
  return action == "set_value" || action == "type" || action == "select";
}

std::string act_subcommand(std::string_view action) {
  std::string out(action);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

std::expected<std::string, ToolError> act_direction_read(const json::Value& arguments) {
  const std::string direction(tool_arg_opt_str(arguments, "direction").value_or("down"));
  // The comparison is case-sensitive, so "Down" is refused. The word goes unchanged into the
  // "--direction=" option of act_tool.
  if (direction != "up" && direction != "down" && direction != "left" && direction != "right") {
    return invalid(fmt::format("`direction` {} is not supported.", direction));
  }
  return direction;
}

std::expected<void, ToolError> act_value_check(std::string_view action,
                                               const json::Value& arguments) {
  // Other actions pass even when they carry a "value", which is then ignored. For the writing
  // ones, success here is what lets act_tool read the member as a string without testing it again.
  if (!act_action_writes(action)) return {};
  const json::Value* value = tool_arg_member(arguments, "value");
  if (value == nullptr || !value->is_string()) {
    return invalid(fmt::format("{} needs `value`.", action));
  }
  if (auto limited = text_limit_check(value->get_ref<const std::string&>()); !limited) {
    return std::unexpected(std::move(limited.error()));
  }
  return {};
}

std::expected<WaitRequest, ToolError> wait_request_read(const json::Value& arguments) {
  auto predicate = tool_arg_str(arguments, "predicate");
  if (!predicate) return std::unexpected(std::move(predicate.error()));
  if (*predicate != "actionable" && *predicate != "value") {
    return invalid(fmt::format("`predicate` {} is not supported.", *predicate));
  }
  WaitRequest request;
  request.predicate = std::string(*predicate);
  // A "value" sent along with "actionable" is dropped and the optional stays empty, so later steps
  // test the optional and need not look at the predicate again.
  if (request.predicate == "value") {
    const json::Value* value = tool_arg_member(arguments, "value");
    if (value == nullptr || !value->is_string()) return invalid("predicate value needs `value`.");
    request.value = value->get<std::string>();
  }
  const json::Value* timeout = tool_arg_member(arguments, "timeout_ms");
  // A timeout over the cap is lowered, not refused: 45000 becomes 30000. Zero is kept, while a
  // negative number, a fraction or a string leaves the default of 10000. The second branch takes
  // non-negative numbers held in signed form; its sign test must come before the cast, since -1
  // would wrap to a huge number and end up as the cap.
  if (timeout != nullptr && timeout->is_number_unsigned()) {
    request.timeout_ms = std::min(timeout->get<std::uint64_t>(), kWaitToolCapMs);
  } else if (timeout != nullptr && timeout->is_number_integer() &&
             timeout->get<std::int64_t>() >= 0) {
    request.timeout_ms =
        std::min(static_cast<std::uint64_t>(timeout->get<std::int64_t>()), kWaitToolCapMs);
  }
  return request;
}

std::expected<void, ToolError> wait_value_check(const WaitRequest& request) {
  // An absent value passes. The limit counts characters, not bytes, and a value of exactly 500 is
  // accepted.
  if (request.value && char_count(*request.value) > kWaitValueMaxChars) {
    return invalid(fmt::format("Keep `value` under {} characters.", kWaitValueMaxChars));
  }
  return {};
}

std::string wait_spec(const WaitOptions& options) {
  if (options.role && options.text) return *options.role + ":" + *options.text;
  if (options.role) return *options.role;
  // The leading colon keeps a text such as "button" from reading as a role. With neither role nor
  // text the result is a bare ":".
  return ":" + options.text.value_or("");
}

void wait_options_insert(std::vector<std::string>& args, const WaitOptions& options) {
  // What follows "--" is positional, so the options have to go in ahead of it. Taking the first
  // match matters when the typed text is itself "--": the separator comes earlier and is the one
  // found.
  auto at = std::find(args.begin(), args.end(), "--");
  std::string condition =
      fmt::format("{}={}", options.gone ? "--wait-for-gone" : "--wait-for", wait_spec(options));
  // Inserting invalidates old iterators, so the returned one is used to place the timeout right
  // behind the condition. With text "Save" and 5000 ms, [press, --, tab] becomes [press,
  // --wait-for=:Save, --wait-timeout=5000, --, tab].
  at = args.insert(at, std::move(condition));
  args.insert(at + 1, fmt::format("--wait-timeout={}", options.timeout_ms));
}

std::optional<std::string> focused_ref_find(const json::Value& tree) {
  std::optional<std::string> best;
  // The starting depth has no effect, because the walk takes the first candidate while best is
  // still empty. A tree that is not an object gives nullopt.
  std::size_t best_depth = 0;
  focused_walk(tree, 0, best_depth, best);
  return best;
}

boost::asio::awaitable<ToolAnswer> after_action_wait(std::vector<std::string> args,
                                                     ToolCallContext& context,
                                                     const std::optional<WaitOptions>& wait,
                                                     const ResolvedApp& app) {
  if (wait) wait_options_insert(args, *wait);
  auto data = co_await desktop_command_run(context, std::move(args));
  if (!data) {
    ToolError& error = data.error();
    // With a wait, a wait timeout or a helper error that carries after_action_delivery becomes an
    // after-check error holding the wait options, which sets it apart from other failures of the
    // command. Any other error passes through unchanged.
    if (wait && error.kind == ToolErrorKind::kHelperError &&
        (error.helper.kind == "wait_timeout" || error.helper.after_action_delivery)) {
      co_return std::unexpected(ToolError::after_check(std::move(error.helper), *wait));
    }
    co_return std::unexpected(std::move(error));
  }
  // Without a wait the reply goes back as it came and is not recorded, even if it has a snapshot
  // id. With one, a single non-null member of these three is enough for the recording and the new
  // form.
  if (!wait || !data->is_object() ||
      !(non_null(*data, "after_action") || non_null(*data, "snapshot_id") ||
        non_null(*data, "gone"))) {
    co_return tool_result_json(*data);
  }
  snapshot_ledger_record(*context.state, *data, app);
  co_return tool_result_json(after_action_answer(*data, *wait));
}

boost::asio::awaitable<ToolAnswer> act_tool(ToolCallContext& context, const json::Value& arguments,
                                            std::optional<WaitOptions> wait, OutwardList outward) {
  auto ref_arg = tool_arg_str(arguments, "ref");
  if (!ref_arg) co_return std::unexpected(std::move(ref_arg.error()));
  auto action_arg = tool_arg_str(arguments, "action");
  if (!action_arg) co_return std::unexpected(std::move(action_arg.error()));
  const std::string ref(*ref_arg);
  const std::string action(*action_arg);
  // Checked before the first await, so an unknown name fails without the reference being resolved.
  // From here on, the group and the subcommand are derived from listed names alone.
  if (!act_action_known(action)) {
    co_return invalid(fmt::format("`action` {} is not supported.", action));
  }
  auto app = co_await element_ref_resolve(context, ref);
  if (!app) co_return std::unexpected(std::move(app.error()));
  const ActGroup group = act_group(action);
  // Moving actions such as "scroll" and "focus" take no look. "clear" changes a field's content
  // without sending a value, so it shares the typing look with the writing actions.
  if (group != ActGroup::kMoving) {
    const LookAction look = group == ActGroup::kPressing ? LookAction::Click : LookAction::Type;
    auto looked = co_await act_look(context, outward, look, ref);
    if (!looked) co_return std::unexpected(std::move(looked.error()));
  }
  // This comes after the look, so a call that would fail both gets the look's error.
  if (auto checked = act_value_check(action, arguments); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  std::vector<std::string> args = {act_subcommand(action)};
  if (physical(arguments)) args.push_back("--headed");
  // The direction is read for "scroll" alone; a bad one sent with another action, "scroll_to"
  // included, goes unnoticed.
  if (action == "scroll") {
    auto direction = act_direction_read(arguments);
    if (!direction) co_return std::unexpected(std::move(direction.error()));
    args.push_back("--direction=" + *direction);
  }
  args.push_back(std::string(kActingTimeoutOption));
  // Ends the options, so a value that starts with a dash, such as "-5", is taken as text and not
  // as an option.
  args.push_back("--");
  args.push_back(ref);
  // act_group and act_value_check both ask act_action_writes, so an action in this group is sure
  // to have passed the string check above.
  if (group == ActGroup::kWriting) args.push_back(arguments["value"].get<std::string>());
  co_await announce(context, arguments);
  co_return co_await after_action_wait(std::move(args), context, wait, *app);
}

boost::asio::awaitable<ToolAnswer> type_text_tool(ToolCallContext& context,
                                                  const json::Value& arguments,
                                                  std::optional<WaitOptions> wait,
                                                  OutwardList outward) {
  const json::Value* text_member = tool_arg_member(arguments, "text");
  if (text_member == nullptr || !text_member->is_string()) co_return invalid("`text` is required.");
  const std::string text = text_member->get<std::string>();
  // Runs ahead of the window listing and the snapshot, so text that is too long costs no desktop
  // work.
  if (auto limited = text_limit_check(text); !limited) {
    co_return std::unexpected(std::move(limited.error()));
  }
  const std::optional<std::string_view> ref_arg = tool_arg_opt_str(arguments, "ref");
  std::string ref;
  if (ref_arg) {
    ref = std::string(*ref_arg);
  } else {
    // With no reference given, the target is found in steps: front window, its app, a fresh
    // snapshot of that window, then the focused node in it. Both branches leave a reference in ref
    // and meet again below.
    auto windows = co_await list_windows_run(context);
    if (!windows) co_return std::unexpected(std::move(windows.error()));
    auto front = co_await front_window_get(context, *windows);
    if (!front) co_return std::unexpected(std::move(front.error()));
    // Having no front window is not a failure of the lookup: the call succeeds with an empty
    // result, which is answered with advice to the caller.
    if (!*front) co_return invalid(std::string(kNoFrontWindow));
    const json::Value window = std::move((*front)->window);
    auto front_app = co_await window_app_resolve(context, window);
    if (!front_app) co_return std::unexpected(std::move(front_app.error()));
    const ResolvedApp found_app = std::move(*front_app);
    const json::Value* window_id = tool_arg_member(window, "id");
    if (window_id == nullptr || !window_id->is_string()) {
      // A window without a string id counts as an unreadable helper reply, not as a mistake in the
      // arguments.
      co_return std::unexpected(ToolError::helper_failed(RunFailureKind::kUnreadable));
    }
    // The window id narrows the snapshot to the front window, so the focused field is sought there
    // and not across the app's other windows.
    std::vector<std::string> snapshot_args = {"snapshot",
                                              "--app=" + found_app.name,
                                              "--window-id=" + window_id->get<std::string>(),
                                              "-i",
                                              "--compact",
                                              "--timeout-ms=15000"};
    auto snapshot = co_await desktop_command_run(context, std::move(snapshot_args));
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    snapshot_ledger_record(*context.state, *snapshot, found_app);
    const json::Value* tree = tool_arg_member(*snapshot, "tree");
    std::optional<std::string> focused = tree != nullptr ? focused_ref_find(*tree) : std::nullopt;
    // A snapshot without a tree and a tree without a focused reference end in the same refusal.
    if (!focused) {
      co_return invalid(fmt::format(
          "No field has the keyboard focus in {}. Click the field first, then type, or pass its "
          "ref.",
          found_app.name));
    }
    ref = std::move(*focused);
  }
  // Also runs for a reference just found through the focus; the app resolved here, not found_app,
  // is the one handed to after_action_wait.
  auto app = co_await element_ref_resolve(context, ref);
  if (!app) co_return std::unexpected(std::move(app.error()));
  std::expected<void, ToolError> looked;
  // A line break anywhere in the text counts as pressing Return, so it gets the Return look even
  // when a reference was given. Other text gets the typing look, aimed at the given reference or
  // else at the focus.
  if (text.find_first_of("\n\r") != std::string::npos) {
    looked = co_await focused_field_look(context, outward, LookTarget::focused(), false);
  } else if (ref_arg) {
    looked = co_await act_look(context, outward, LookAction::Type, ref);
  } else {
    looked = co_await pre_action_look(context, LookTarget::focused(), outward, LookAction::Type);
  }
  if (!looked) co_return std::unexpected(std::move(looked.error()));
  co_await announce(context, arguments);
  // "--headed" is fixed here, while act adds it to its "type" only when "physical" is true. The
  // reference must come before the text, as both are positional.
  std::vector<std::string> type_args = {"type", "--headed", std::string(kActingTimeoutOption),
                                        "--",   ref,        text};
  co_return co_await after_action_wait(std::move(type_args), context, wait, *app);
}

boost::asio::awaitable<ToolAnswer> press_keys_tool(ToolCallContext& context,
                                                   const json::Value& arguments,
                                                   std::optional<WaitOptions> wait,
                                                   OutwardList outward) {
  auto keys = tool_arg_str(arguments, "keys");
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  auto combination = key_combo_parse(context.windows, *keys);
  // A combination the parser turns down is reported as refused, not as invalid. From here on the
  // parsed form is used, never the raw "keys".
  if (!combination) co_return std::unexpected(ToolError::refused(std::move(combination.error())));
  auto app_arg = tool_arg_str(arguments, "app");
  if (!app_arg) co_return std::unexpected(std::move(app_arg.error()));
  auto app = co_await app_resolve(context, std::string(*app_arg));
  if (!app) co_return std::unexpected(std::move(app.error()));
  const ReturnPress press = return_press_kind(*combination);
  // Combinations that are not a form of Return go on without a look. The look is aimed at the
  // named app's process, since the keys go to that app and not to whatever is in front.
  if (press != ReturnPress::kNone) {
    auto looked = co_await focused_field_look(context, outward, LookTarget::focused(app->run),
                                              press == ReturnPress::kModified);
    if (!looked) co_return std::unexpected(std::move(looked.error()));
  }
  co_await announce(context, arguments);
  std::vector<std::string> args = {"press"};
  if (physical(arguments)) args.push_back("--headed");
  args.push_back("--app=" + app->name);
  args.push_back("--");
  args.push_back(*combination);
  co_return co_await press_run(context, *combination, std::move(args), wait, *app);
}

boost::asio::awaitable<ToolAnswer> key_tool(ToolCallContext& context, const json::Value& arguments,
                                            std::optional<WaitOptions> wait, OutwardList outward) {
  auto keys = tool_arg_str(arguments, "keys");
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  auto combination = key_combo_parse(context.windows, *keys);
  if (!combination) co_return std::unexpected(ToolError::refused(std::move(combination.error())));
  // There is no "app" argument: the app comes from this check, and the command and the recording
  // both use it.
  auto target = co_await pixel_target_check(context, {});
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Points into target, which lives in this frame to the end; press_run receives its own copy.
  const ResolvedApp* front = &target->app;
  const ReturnPress press = return_press_kind(*combination);
  if (press != ReturnPress::kNone) {
    // No process is named here, unlike in press_keys_tool, so the look reads whatever has the
    // focus.
    auto looked = co_await focused_field_look(context, outward, LookTarget::focused(),
                                              press == ReturnPress::kModified);
    if (!looked) co_return std::unexpected(std::move(looked.error()));
  }
  co_await announce(context, arguments);
  std::vector<std::string> args = {"press", "--headed", "--app=" + front->name, "--", *combination};
  co_return co_await press_run(context, *combination, std::move(args), wait, *front);
}

boost::asio::awaitable<ToolAnswer> wait_tool(ToolCallContext& context,
                                             const json::Value& arguments) {
  auto ref_arg = tool_arg_str(arguments, "ref");
  if (!ref_arg) co_return std::unexpected(std::move(ref_arg.error()));
  const std::string ref(*ref_arg);
  // The form of the arguments is read before the reference is resolved, but the length of the
  // value is checked after it, so a bad reference is reported ahead of a value that is too long.
  // No look or announcement is needed, as this tool only waits.
  auto request = wait_request_read(arguments);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto app = co_await element_ref_resolve(context, ref);
  // The app itself is not used further; the step stops a reference that does not resolve before
  // the helper is asked to wait.
  if (!app) co_return std::unexpected(std::move(app.error()));
  if (auto checked = wait_value_check(*request); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  std::vector<std::string> args = {"wait", "--element=" + ref, "--predicate=" + request->predicate,
                                   fmt::format("--timeout={}", request->timeout_ms)};
  // Joined to its option with "=", so a value with a leading dash stays part of this argument and
  // no "--" is needed.
  if (request->value) args.push_back("--value=" + *request->value);
  auto data = co_await desktop_command_run(context, std::move(args));
  if (!data) co_return std::unexpected(std::move(data.error()));
  co_return tool_result_json(*data);
}

}  // namespace tessary::computer
