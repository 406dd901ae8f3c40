#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "computer/app_verdict.hpp"
#include "computer/identity.hpp"
#include "computer/listed_apps.hpp"
#include "computer/tools/tool_call_context.hpp"
#include "computer/tools/tool_result.hpp"

namespace tessary::computer {

// One app the helper reports running, with the identity read from its process id (none when
// its executable cannot be named).
struct RunningApp {
  std::string name;
  std::optional<AppIdentity> identity;
  std::uint64_t pid = 0;

  friend bool operator==(const RunningApp&, const RunningApp&) = default;
};

// The one running app a call acts in. `name` is what the helper is told in "--app="; `run`
// (the process id) binds element references to this instance.
struct ResolvedApp {
  std::string name;
  std::string id;
  std::string path;
  std::uint64_t run = 0;

  friend bool operator==(const ResolvedApp&, const ResolvedApp&) = default;
};

// Runs "list-apps" (never claimed): an object whose "apps" is an array, else helper_failed
// unreadable. Items with a non-negative integer "pid" and a string "name" become rows, in the
// helper's order, their identity read through the context's reader.
boost::asio::awaitable<std::expected<std::vector<RunningApp>, ToolError>> list_apps_run(
    ToolCallContext& context);

// Sets the acting record to (agent, app name) when the context has an agent.
void acting_mark(const ToolCallContext& context, std::string_view app_name);

// Turns an app id (ASCII case ignored) into the one running instance the agent may use, with
// the refusals converted into what the person can do (needs-attendance for an unattended call,
// not-enabled for an attended one). On success marks the acting record, fills the call's target
// cell and checks the steps pin.
boost::asio::awaitable<std::expected<ResolvedApp, ToolError>> app_resolve(ToolCallContext& context,
                                                                          std::string text);

// The access record of the call's agent, as the call stands or as if attended.
AppPermission tool_permission(const ToolCallContext& context, bool as_attended = false);

// A verdict asked again under another access record.
using PermissionVerdict =
    std::function<std::expected<void, GateReason>(const AppPermission& permission)>;

// What a refusal of `verdict` tells the agent. not-allowed for an unattended call becomes
// needs-attendance when the attended record allows the app. With `running` (the app's id and
// path), not-allowed or runs-any-command for an attended call becomes not-enabled (the app's
// display name, id and path) when allowing that app now would let it through. Anything else
// is kept.
GateReason app_refusal_convert(const ToolCallContext& context, GateReason reason,
                               const PermissionVerdict& verdict,
                               const std::optional<AppIdentity>& running);

}  // namespace tessary::computer
