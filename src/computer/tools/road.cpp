/*
 * Carries one tool call of the computer server from its raw parameters to a result with an outcome
 * word, an app label and a duration for the log. A call passes the attendance check, gets its own
 * context, is checked against the app gate, waits for the call lock, is checked again and then
 * runs its tool. Both waits race against the stop counter and the policy signal in the shared
 * state, so either can end a call midway. The link class at the end builds the runners and the
 * server context for each call and hands over to that path.
 */
#include "computer/tools/road.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.hpp"
#include "base/unix_time.hpp"
#include "computer/computer_state.hpp"
#include "computer/desktop_runner.hpp"
#include "computer/identity.hpp"
#include "computer/overlay_runner.hpp"
#include "computer/session_end.hpp"
#include "computer/tools/app_path.hpp"
#include "computer/tools/catalogue.hpp"
#include "computer/tools/element_ref.hpp"
#include "computer/tools/gate.hpp"
#include "computer/tools/tool_names.hpp"

namespace tessary::computer {
namespace {

using local_mcp::ComputerToolOutcome;

const auto member = tool_arg_member;

std::uint64_t unix_seconds(async::Clock& clock) { return unix_time_secs(clock.system_now()); }

}  // namespace

std::string sidecar_code(const ToolError& error) {
  const std::string& code = error.helper.code;
  // Anything else in the code, such as a space, a line break or a lower-case letter, turns the
  // whole code into "other", so free text from the helper does not reach the log line.
  bool plain = !code.empty() && code.size() <= 48;
  for (char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) plain = false;
  }
  return plain ? code : std::string("other");
}

namespace {

// computer_tools_call answers kRefused itself with an approval request before it gets here. The
// return after the switch covers a value outside the enumerators.
std::string_view failure_outcome(ToolErrorKind kind) {
  switch (kind) {
    case ToolErrorKind::kRefused:
      return "refused";
    case ToolErrorKind::kInvalid:
      return "failed";
    case ToolErrorKind::kHelperError:
    case ToolErrorKind::kAfterCheck:
      return "sidecar_error";
    case ToolErrorKind::kHelperFailed:
      return "device_error";
  }
  return "failed";
}

// Clears the acting record when the call ends, however it ends.
class ActingClear {
 public:
  explicit ActingClear(ComputerState& state) : state_(state) {}
  ~ActingClear() { computer_set_acting(state_, std::nullopt); }
  // Copying is ruled out because the copy's destructor would clear the record while the call is
  // still running.
  ActingClear(const ActingClear&) = delete;
  ActingClear& operator=(const ActingClear&) = delete;

 private:
  ComputerState& state_;
};

}  // namespace

std::string tool_call_app_label(ComputerState& state, bool windows, const json::Value& arguments) {
  std::optional<std::string> candidate;
  // A ref wins over "app" when both are given. One that cannot be parsed, or whose snapshot the
  // ledger does not know, falls through to "app".
  if (const json::Value* ref = member(arguments, "ref"); ref != nullptr && ref->is_string()) {
    if (auto snapshot = element_ref_parse(ref->get_ref<const std::string&>())) {
      if (auto owner = snapshot_ledger_find(state, *snapshot)) candidate = std::move(owner->app);
    }
  }
  if (!candidate) {
    if (const json::Value* app = member(arguments, "app"); app != nullptr && app->is_string()) {
      candidate = app->get<std::string>();
    }
  }
  // The candidate may come straight from the call's arguments, so text that is not a valid
  // executable path is logged as "-". On Windows "C:\Office\EXCEL.EXE" becomes "EXCEL.EXE";
  // elsewhere the path is kept whole.
  if (!candidate || !app_exe_path_valid(windows, *candidate)) return "-";
  if (!windows) return *candidate;
  const std::size_t slash = candidate->rfind('\\');
  return slash == std::string::npos ? *candidate : candidate->substr(slash + 1);
}

boost::asio::awaitable<ComputerToolOutcome> computer_tools_call(const ToolBodies& bodies,
                                                                const ToolCallContext& server,
                                                                json::Value params) {
  using namespace boost::asio::experimental::awaitable_operators;
  ComputerState& state = *server.state;
  async::Clock& clock = state.clock();

  // Missing or wrongly typed members keep these defaults, so the steps below can rely on a string
  // name and an object of arguments. An empty name is then treated like any other name.
  std::string name;
  json::Value arguments = json::Value::object();
  json::Value meta = nullptr;
  if (const json::Value* given = member(params, "name"); given && given->is_string()) {
    name = given->get<std::string>();
  }
  if (const json::Value* given = member(params, "arguments"); given && given->is_object()) {
    arguments = *given;
  }
  if (const json::Value* given = member(params, "_meta")) meta = *given;

  const std::uint64_t now = unix_seconds(clock);
  auto attendance = attendance_check(server, meta, name, arguments, now);
  if (!attendance) {
    ComputerToolOutcome refused{tool_refusal_result(name, attendance.error()), "refused", "-",
                                std::chrono::milliseconds(0), true};
    co_return refused;
  }

  CallClaim claim;
  tool_call_context_new(claim, *attendance, now);
  ToolCallContext context = tool_call_context_derive(server, *attendance, claim);
  context.agent_name = attendance_name_read(meta);
  // Lives in this coroutine's frame, which outlasts the tool run, so the pointer in the context
  // stays valid for the whole call.
  TargetCell target;
  context.target = &target;
  const auto started = clock.steady_now();
  const std::string label = tool_call_app_label(state, context.windows, arguments);
  // The duration is counted from the start mark above, so it includes the time spent waiting for
  // the call lock.
  auto answer = [&](json::Value result, std::string_view outcome) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - started);
    return ComputerToolOutcome{std::move(result), std::string(outcome), label, elapsed, false};
  };

  if (!tool_name_known(name)) {
    // A condition the call cannot take is named before the name itself, as the dispatcher does.
    if (auto wait = tool_call_wait_read(name, arguments); !wait) {
      co_return answer(tool_error_result_plain(tool_failure_text(wait.error(), context.windows)),
                       "unknown_tool");
    }
    co_return answer(tool_error_result_plain(name + " is not one of this server's tools."),
                     "unknown_tool");
  }
  if (auto digest = tool_call_digest_of_call(name, arguments)) claim.digest_set(std::move(*digest));

  // Both marks are taken before the first wait. A stop is then recognised by comparing numbers: if
  // the counter was 4 here and is 5 later, the person pressed Stop during this call, even if no
  // wait was pending at that moment.
  const std::uint64_t stop_seen = state.stop_counter.value();
  std::uint64_t reset_seen = state.policy_signal.value();
  auto stopped = [&] { return state.stop_counter.value() != stop_seen; };

  // Checked before queueing, so a call that is not allowed is refused without waiting for the
  // lock.
  if (auto gate = tool_app_gate(context); !gate) {
    co_return answer(tool_approval_request(context, gate.error()), "refused");
  }

  // Each watcher ends only when its change refuses the call, so a change that still allows
  // leaves the lock request, or the tool, where it was.
  auto gate_watch = [&](bool target_too) -> boost::asio::awaitable<GateReason> {
    for (;;) {
      co_await state.policy_signal.changed_after(reset_seen);
      // Moves the mark to the value about to be judged, so the next wait is for a later change.
      // The code after the race compares against this same variable.
      reset_seen = state.policy_signal.value();
      auto checked = target_too ? tool_target_check(context) : tool_app_gate(context);
      if (!checked) co_return std::move(checked.error());
    }
  };

  async::AsyncMutex::Guard lock;
  {
    // The first of the three to complete cancels the others, and its position gives the variant
    // index: 0 for a stop, 1 for a refusal by the gate, 2 for the lock.
    auto waited = co_await (state.stop_counter.changed_after(stop_seen) || gate_watch(false) ||
                            state.call_lock.lock());
    // Asks the counter and not the variant index, so a stop wins even when the lock or a refusal
    // arrived first.
    if (stopped()) {
      co_return answer(tool_error_result_plain(kStoppedWaiting), "stopped");
    }
    if (auto* refusal = std::get_if<1>(&waited)) {
      co_return answer(tool_approval_request(context, *refusal), "refused");
    }
    // The guard is declared outside this block, so the lock is held until the coroutine ends, on
    // every return path.
    lock = std::move(std::get<2>(waited));
  }

  // The wait may have been long, so the person and the gate are checked again now that the lock is
  // held. A change that came just as the lock was granted may have found the watcher already
  // cancelled.
  if (!policy_book_person_enabled(state, context.person_id)) {
    co_return answer(tool_error_result_plain(kStoppedWaiting), "stopped");
  }
  if (auto gate = tool_app_gate(context); !gate) {
    co_return answer(tool_approval_request(context, gate.error()), "refused");
  }
  // No suspension lies between the gate check and this line, so the second watcher starts from the
  // policy that was just judged.
  reset_seen = state.policy_signal.value();
  computer_in_use_touch(state, context.agent_name);

  // Declared after the lock guard and so destroyed before it: the record is cleared while the lock
  // is still held. In the other order the clearing could wipe the record of the next call.
  ActingClear acting(state);
  // Same race and same index order as above, but the watcher now runs the target check instead of
  // the app gate.
  auto ran = co_await (state.stop_counter.changed_after(stop_seen) || gate_watch(true) ||
                       computer_tool_call(bodies, context, name, arguments));
  // A stop outranks even a finished result. The sentence differs from the waiting one because the
  // action may already have reached the app.
  if (stopped()) {
    co_return answer(tool_error_result_plain(kStoppedRunning), "stopped");
  }
  if (auto* refusal = std::get_if<1>(&ran)) {
    co_return answer(tool_approval_request(context, *refusal), "refused");
  }
  // Catches a policy change that arrived as the tool finished, before the watcher could judge it.
  // If the watcher has already judged the latest change, the two values are equal and the check is
  // skipped.
  if (state.policy_signal.value() != reset_seen) {
    if (auto checked = tool_target_check(context); !checked) {
      co_return answer(tool_approval_request(context, checked.error()), "refused");
    }
  }
  ToolAnswer& result = std::get<2>(ran);
  if (result) co_return answer(std::move(*result), "ok");
  const ToolError& error = result.error();
  if (error.kind == ToolErrorKind::kRefused) {
    co_return answer(tool_approval_request(context, error.reason), "refused");
  }
  // Logs the tool and the filtered code; the failure text itself goes into the answer.
  if (error.kind == ToolErrorKind::kHelperError || error.kind == ToolErrorKind::kAfterCheck) {
    log::warn(kToolsLogTarget, "computer: tool={} sidecar code={}", tool_log_name(name),
              sidecar_code(error));
  }
  co_return answer(tool_error_result_plain(tool_failure_text(error, context.windows)),
                   failure_outcome(error.kind));
}

ComputerToolLink::ComputerToolLink(std::shared_ptr<ComputerState> state, ToolBodies bodies)
    : state_(std::move(state)), bodies_(std::move(bodies)) {}

void ComputerToolLink::approvals_reset() { computer_approvals_reset(*state_); }

void ComputerToolLink::end_cursor_session() { computer_end_cursor_session(*state_); }

local_mcp::McpSessionSlot& ComputerToolLink::mcp_session() { return state_->mcp_session; }

json::Value ComputerToolLink::tool_definitions() { return computer_tool_definitions(); }

void ComputerToolLink::identity_reader_set(std::shared_ptr<const AppIdentityReader> reader) {
  std::lock_guard lock(reader_mutex_);
  reader_ = std::move(reader);
}

boost::asio::awaitable<ComputerToolOutcome> ComputerToolLink::tools_call(
    json::Value params, local_mcp::ComputerCallIdentity identity) {
  // The call's own share of the state, which keeps the raw pointer in the context and the
  // references in the runners valid across suspensions.
  const std::shared_ptr<ComputerState> state = state_;
  HelperDesktopRunner desktop(computer_use_home(*state).value_or(std::filesystem::path()),
                              agent_desktop_path(), kRunLimit, kAnswerCap,
                              state->environment().clock);
  SessionOverlayRunner overlay(desktop, *state, state->environment().clock);
  // The reader is copied under the mutex and the mutex released before the call suspends. A reader
  // set meanwhile applies to later calls, while this copy keeps the current one alive.
  std::shared_ptr<const AppIdentityReader> injected;
  {
    std::lock_guard lock(reader_mutex_);
    injected = reader_;
  }
  LinuxAppIdentityReader linux_reader;
  const AppIdentityReader& reader = injected ? *injected : linux_reader;
  UnavailableScriptRunner scripts;
  // Holds plain pointers to the locals above, which is why they are all in this frame: it lasts
  // until the awaited call has finished.
  ToolCallContext server;
  server.person_id = std::move(identity.person);
  if (identity.connection) {
    server.connection_ids = ConnectionIds{std::move(identity.connection->connection_id),
                                          std::move(identity.connection->relay_token),
                                          std::move(identity.connection->human_id)};
  }
  server.runner = &overlay;
  server.script_runner = &scripts;
  server.identity = &reader;
  // Read once, so the context carries the epoch that held when the call came in.
  server.reset_epoch = state->reset_epoch.load(std::memory_order_acquire);
  server.state = state.get();
  // Makes tool_call_app_label treat app ids as Windows paths and cut them to the file name after
  // the last backslash.
  server.windows = true;
  // The tool bodies are passed by reference to the member, so the link must outlive the call.
  co_return co_await computer_tools_call(bodies_, server, std::move(params));
}

}  // namespace tessary::computer
