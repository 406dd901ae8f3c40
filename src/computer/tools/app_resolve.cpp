/*
 * Turns an app identifier into one running process that the agent may act on, or into an error
 * that says why not. The helper's list of apps is joined with process identities, the permission
 * verdict is applied, and ambiguous or unexpected matches are refused. Only after those checks is
 * the app recorded as the one being acted on. Permission refusals pass through a conversion that
 * tests whether attendance or enabling the app would have been enough.
 */
#include "computer/tools/app_resolve.hpp"

#include <fmt/format.h>

#include "base/text/ascii.hpp"
#include "computer/computer_state.hpp"
#include "computer/policy/app_text.hpp"
#include "computer/tools/desktop_command.hpp"
#include "computer/tools/steps/app_pin.hpp"
#include "computer/tools/text_match.hpp"
#include "computer/tools/tool_result.hpp"

namespace tessary::computer {

// `as_attended` drops the unattended restriction, which lets a refusal be tested again as if
// someone were present. The context must have a state.
AppPermission tool_permission(const ToolCallContext& context, bool as_attended) {
  ComputerState& state = *context.state;
  return computer_app_permission(state, context.person_id, context.agent_id,
                                 context.unattended && !as_attended, state.clock().steady_now());
}

// Does nothing without an agent or a state, so callers need not check first.
void acting_mark(const ToolCallContext& context, std::string_view app_name) {
  if (context.agent_id.empty() || context.state == nullptr) return;
  computer_set_acting(*context.state, ActingRecord{context.agent_id, std::string(app_name)});
}

GateReason app_refusal_convert(const ToolCallContext& context, GateReason reason,
                               const PermissionVerdict& verdict,
                               const std::optional<AppIdentity>& running) {
  if (reason.kind == GateKind::kNotAllowed && context.unattended) {
    // Runs the same verdict as if attended. If that passes, attendance is all that is missing, and
    // the original text is kept under the new kind.
    if (verdict(tool_permission(context, true))) {
      return GateReason::with_text(GateKind::kNeedsAttendance, std::move(reason.text));
    }
    return reason;
  }
  const bool attended = context.claim != nullptr && context.claim->attended;
  if (running && attended &&
      (reason.kind == GateKind::kNotAllowed || reason.kind == GateKind::kRunsAnyCommand)) {
    AppPermission widened = tool_permission(context, true);
    // Adds the running app to a temporary copy of the permission. If the verdict then passes,
    // enabling this app would suffice, so the refusal names it. The stored permission is not
    // changed.
    widened.allowed.push_back(AllowedApp{running->id, "", running->path, false});
    if (verdict(widened)) {
      return GateReason::not_enabled(app_display_name(running->id, running->path), running->id,
                                     running->path);
    }
  }
  return reason;
}

boost::asio::awaitable<std::expected<std::vector<RunningApp>, ToolError>> list_apps_run(
    ToolCallContext& context) {
  std::vector<std::string> args = {"list-apps"};
  auto answer = co_await desktop_command_run(context, std::move(args));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const json::Value* apps = listed_apps(*answer);
  if (apps == nullptr) {
    co_return std::unexpected(ToolError::helper_failed(RunFailureKind::kUnreadable));
  }
  std::vector<RunningApp> rows;
  for (const json::Value& item : *apps) {
    const std::optional<std::uint64_t> pid = json_pid(item);
    const json::Value* name = tool_arg_member(item, "name");
    // Rows without a usable pid or name are skipped. Rows without an identity are kept, because
    // their names still matter when looking for clashes.
    if (!pid || name == nullptr || !name->is_string()) continue;
    RunningApp row{name->get<std::string>(), std::nullopt, *pid};
    if (context.identity != nullptr) row.identity = pid_identity(*context.identity, *pid);
    rows.push_back(std::move(row));
  }
  co_return rows;
}

boost::asio::awaitable<std::expected<ResolvedApp, ToolError>> app_resolve(ToolCallContext& context,
                                                                          std::string text) {
  const auto refused = [](GateReason reason) {
    return std::unexpected(ToolError::refused(std::move(reason)));
  };
  // Checked before the helper is asked, so an agent with computer use off causes no command at
  // all.
  if (!tool_permission(context).agent_enabled) {
    co_return refused(GateReason::plain(GateKind::kComputerOff));
  }
  auto rows = co_await list_apps_run(context);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // Read again, because the permission may have changed while the list was awaited.
  const AppPermission permission = tool_permission(context);

  // Points into `rows`, which must stay unchanged for as long as these are used.
  std::vector<const RunningApp*> candidates;
  for (const RunningApp& row : *rows) {
    if (row.identity && text::ascii_iequal(row.identity->id, text)) candidates.push_back(&row);
  }
  if (candidates.empty()) {
    // With no match there is no identity to judge, so the typed text is judged instead. Only
    // permitted text learns that the app is not running.
    const PermissionVerdict by_text = [&](const AppPermission& record) {
      return app_text_verdict(context.windows, record, text);
    };
    auto verdict = by_text(permission);
    if (verdict) {
      co_return std::unexpected(
          ToolError::invalid(fmt::format("{} is not running. Open it with launch_app.", text)));
    }
    co_return refused(app_refusal_convert(context, std::move(verdict.error()), by_text, {}));
  }

  const RunningApp& found = *candidates.front();
  const AppIdentity& identity = *found.identity;
  const std::optional<std::string>& own_exe = context.state->own_exe;
  const PermissionVerdict by_identity = [&](const AppPermission& record) {
    return computer_app_verdict(context.windows, record,
                                VerdictIdentity{identity.id, identity.path}, found.name, own_exe);
  };
  // Comes before the checks for copies, so a refused app reports the refusal and not how many
  // copies run.
  if (auto verdict = by_identity(permission); !verdict) {
    co_return refused(
        app_refusal_convert(context, std::move(verdict.error()), by_identity, identity));
  }
  if (candidates.size() > 1) {
    co_return std::unexpected(ToolError::invalid(fmt::format(
        "Several copies of {} are running, so this device cannot tell which one you mean.",
        found.name)));
  }
  // Commands address the app by name, so another process with a matching name, even one without an
  // identity, could receive the action.
  for (const RunningApp& row : *rows) {
    if (row.pid != found.pid && app_names_match(row.name, found.name)) {
      co_return std::unexpected(ToolError::invalid(fmt::format(
          "More than one running app is named {}, so this device cannot tell them apart.",
          found.name)));
    }
  }
  // A pinned call must still meet the same name, identity and process, so this needs the single
  // match found above.
  if (auto pinned = steps_pin_check(context.pin, found.name, identity.id, found.pid); !pinned) {
    co_return std::unexpected(std::move(pinned.error()));
  }
  acting_mark(context, found.name);
  if (context.target != nullptr) {
    // The target is shared, so its three fields are replaced together under the lock.
    std::lock_guard lock(context.target->mutex);
    context.target->target = CallTarget{identity.id, identity.path, found.name};
  }
  co_return ResolvedApp{found.name, identity.id, identity.path, found.pid};
}

}  // namespace tessary::computer
