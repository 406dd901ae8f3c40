/*
 * Carries out the list_apps, launch_app and open_url tools. Each one checks the call against the
 * agent's access record, has the helper do the work and turns the outcome into a JSON answer or a
 * ToolError. The order of the checks matters: refusals that need no helper come first, and the
 * claim that lets a call act once is taken before the command it covers. Access is read again
 * after a wait where the answer depends on it, because the coroutines suspend while the helper
 * runs.
 */
#include "computer/tools/app_tools.hpp"

#include <fmt/format.h>

#include "base/text/ascii.hpp"
#include "computer/claims.hpp"
#include "computer/computer_state.hpp"
#include "computer/overlay_runner.hpp"
#include "computer/policy/app_text.hpp"
#include "computer/policy/web_address.hpp"
#include "computer/tools/app_path.hpp"
#include "computer/tools/app_resolve.hpp"
#include "computer/tools/desktop_command.hpp"
#include "computer/tools/gate.hpp"
#include "computer/tools/intent.hpp"

namespace tessary::computer {

namespace {

std::unexpected<ToolError> refused(GateKind kind, std::string_view text) {
  return std::unexpected(ToolError::refused(GateReason::with_text(kind, std::string(text))));
}

// A process without an identity stays without one, so the verdict itself decides what to do with
// it.
std::optional<VerdictIdentity> verdict_identity(const std::optional<AppIdentity>& identity) {
  if (!identity) return std::nullopt;
  return VerdictIdentity{identity->id, identity->path};
}

// The launch check: the path form, the file's identity, the protected list and the verdict on
// the file's id, refusals converted. The file identity on success.
std::expected<FileIdentity, ToolError> launch_check(const ToolCallContext& context,
                                                    std::string_view app) {
  const AppPermission permission = tool_permission(context);
  if (!permission.agent_enabled) {
    return std::unexpected(ToolError::refused(GateReason::plain(GateKind::kComputerOff)));
  }
  // The form is checked before the identity reader sees the text, so a bare name or a path with
  // arguments is refused without touching the file.
  if (!app_exe_path_valid(context.windows, app)) return refused(GateKind::kNotAllowed, app);
  std::optional<FileIdentity> file;
  // With no reader, `file` stays empty and the launch is refused as unidentified, the same as for
  // a file the reader cannot identify.
  if (context.identity != nullptr) file = context.identity->executable_identity(std::string(app));
  if (!file) return refused(GateKind::kUnidentified, app);
  // Asked before the verdict on the access record, so allowing a protected app does not make it
  // launchable.
  if (app_is_protected(context.windows, file->id, file->path, context.state->own_exe)) {
    return refused(GateKind::kProtected, app);
  }
  // Kept as a function because app_refusal_convert asks the same question again under another
  // record. It holds references to locals, so it must not outlive this call.
  const PermissionVerdict by_file = [&](const AppPermission& record) {
    return app_text_verdict(context.windows, record, file->id);
  };
  if (auto verdict = by_file(permission); !verdict) {
    return std::unexpected(ToolError::refused(app_refusal_convert(
        context, std::move(verdict.error()), by_file, AppIdentity{file->id, file->path})));
  }
  return *file;
}

}  // namespace

boost::asio::awaitable<ToolAnswer> list_apps_tool(ToolCallContext& context,
                                                  const json::Value& /*arguments*/) {
  ComputerState& state = *context.state;
  // Claimed before the first command, so a repeated call id is refused without running the helper.
  if (auto claimed = tool_claim_record(context.claim, state); !claimed) {
    co_return std::unexpected(ToolError::refused(std::move(claimed.error())));
  }
  auto rows = co_await list_apps_run(context);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // Read after the wait for list-apps, so a change made meanwhile counts.
  const AppPermission permission = tool_permission(context);

  // `running` and `pids` grow together, so running[i] is the app of process pids[i]. The window
  // loop depends on this: a row must enter both or neither.
  json::Value running = json::Value::array();
  std::vector<std::uint64_t> pids;
  std::uint64_t others = 0;
  for (const RunningApp& row : *rows) {
    const auto verdict = computer_app_verdict(
        context.windows, permission, verdict_identity(row.identity), row.name, state.own_exe);
    // A row needs an identity even when its verdict passes, because the answer is keyed by id.
    // Rows left out are only counted, never named.
    if (!verdict || !row.identity) {
      ++others;
      continue;
    }
    running.push_back({{"id", row.identity->id},
                       {"name", row.name},
                       {"running", true},
                       {"physical", permission.agent_enabled},
                       {"windows", json::Value::array()}});
    pids.push_back(row.pid);
  }

  if (!pids.empty()) {
    std::vector<std::string> args = {"list-windows"};
    auto windows = co_await desktop_command_run(context, std::move(args));
    // A refusal ends the call. Any other failure is let through and the apps keep their empty
    // window lists, since the apps themselves are already known.
    if (!windows && windows.error().kind == ToolErrorKind::kRefused) {
      co_return std::unexpected(std::move(windows.error()));
    }
    if (windows && windows->is_array()) {
      for (std::size_t i = 0; i < pids.size(); ++i) {
        json::Value& list = running[i]["windows"];
        for (const json::Value& window : *windows) {
          const json::Value* id = tool_arg_member(window, "id");
          // A window without a usable pid gives an empty optional, which equals no process id, so
          // it is skipped along with windows of other apps.
          if (json_pid(window) != pids[i] || id == nullptr || !id->is_string()) continue;
          const json::Value* title = tool_arg_member(window, "title");
          list.push_back(
              {{"id", *id},
               {"title",
                title != nullptr && title->is_string() ? *title : json::Value(std::string())}});
        }
      }
    }
  }

  json::Value apps = std::move(running);
  for (const AllowedApp& entry : permission.allowed) {
    // Compares with all rows, including those counted in `others`. An allowed app that is running
    // but was refused is therefore not listed here as "running": false.
    const bool is_running = std::any_of(rows->begin(), rows->end(), [&](const RunningApp& row) {
      return row.identity && text::ascii_iequal(row.identity->id, entry.id);
    });
    if (is_running) continue;
    apps.push_back({{"id", entry.id},
                    {"name", entry.name},
                    {"running", false},
                    {"physical", permission.agent_enabled}});
  }

  json::Value answer = json::Value::object();
  answer["apps"] = std::move(apps);
  answer["physical"] = permission.agent_enabled;
  answer["anyApp"] = permission.any_app;
  answer["otherAppsRunning"] = others;
  answer["note"] = fmt::format("Other apps need the person to allow them in {}.", kSettingsPlace);
  co_return tool_result_json(answer);
}

boost::asio::awaitable<ToolAnswer> launch_app_tool(ToolCallContext& context,
                                                   const json::Value& arguments) {
  auto app_arg = tool_arg_str(arguments, "app");
  if (!app_arg) co_return std::unexpected(std::move(app_arg.error()));
  const std::string app(*app_arg);
  // The file's identity is kept from before the launch, to be compared once the process exists.
  auto file = launch_check(context, app);
  if (!file) co_return std::unexpected(std::move(file.error()));
  acting_mark(context, app);
  co_await tool_intent_announce(*context.runner, context.agent_name, arguments);
  std::vector<std::string> args = {"launch", "--", app};
  auto answer = co_await desktop_command_run(context, std::move(args));
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  std::optional<AppIdentity> started;
  // The reader takes a signed 64-bit id, so a larger number is not converted. `started` then stays
  // empty and the launch ends as unidentified.
  if (const std::optional<std::uint64_t> pid = json_pid(*answer);
      pid && context.identity != nullptr && *pid <= static_cast<std::uint64_t>(INT64_MAX)) {
    started = context.identity->process_image_path(static_cast<std::int64_t>(*pid));
    const json::Value* named = tool_arg_member(*answer, "app");
    const std::string name =
        named != nullptr && named->is_string() ? named->get<std::string>() : app;
    // Judges the process that really started, under access read again after the wait. The process
    // already exists by now, so a refusal here withholds the answer but does not undo the launch.
    const auto verdict =
        computer_app_verdict(context.windows, tool_permission(context), verdict_identity(started),
                             name, context.state->own_exe);
    if (!verdict) co_return std::unexpected(ToolError::refused(verdict.error()));
  }
  bool verified = false;
  if (started) {
    // The usual case is the same path, ignoring ASCII case. If the system spells it otherwise, the
    // process must have the id and path read before the launch, and the file must still give the
    // same identity, so a file replaced in between fails. The reader is known to exist here,
    // because `started` is set only through it.
    verified = text::ascii_iequal(started->id, app);
    if (!verified && started->id == file->id && started->path == file->path) {
      verified = context.identity->executable_identity(std::string(app)) == *file;
    }
  }
  if (!verified) co_return refused(GateKind::kUnidentified, app);
  co_return tool_result_json(*answer);
}

boost::asio::awaitable<ToolAnswer> open_url_tool(ToolCallContext& context,
                                                 const json::Value& arguments) {
  // The address comes first because checking it costs nothing, while app_resolve runs a helper
  // command.
  auto url_arg = tool_arg_str(arguments, "url");
  if (!url_arg) co_return std::unexpected(std::move(url_arg.error()));
  auto url = url_normalise(*url_arg);
  if (!url) co_return std::unexpected(ToolError::refused(std::move(url.error())));
  auto app_arg = tool_arg_str(arguments, "app");
  if (!app_arg) co_return std::unexpected(std::move(app_arg.error()));
  auto app = co_await app_resolve(context, std::string(*app_arg));
  if (!app) co_return std::unexpected(std::move(app.error()));
  co_await tool_intent_announce(*context.runner, context.agent_name, arguments);
  // The target is checked again because the announcement suspended the call after app_resolve had
  // approved the app.
  if (auto checked = tool_target_check(context); !checked) {
    co_return std::unexpected(ToolError::refused(std::move(checked.error())));
  }
  // Taken here because the launch below goes straight to the runner. Coming last, it leaves the
  // claim unused when an earlier check refuses.
  if (auto claimed = tool_claim_record(context.claim, *context.state); !claimed) {
    co_return std::unexpected(ToolError::refused(std::move(claimed.error())));
  }
  // Starts the path read from the running process, not the text the agent sent, and passes the
  // normalised address.
  auto launched = co_await context.runner->launch(app->path, *url);
  if (!launched) co_return std::unexpected(ToolError::helper_failed(launched.error()));
  json::Value answer = json::Value::object();
  answer["app"] = app->name;
  answer["opened"] = true;
  co_return tool_result_json(answer);
}

}  // namespace tessary::computer
