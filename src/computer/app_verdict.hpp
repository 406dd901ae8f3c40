#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "computer/computer_state.hpp"
#include "computer/gate_reason.hpp"
#include "computer/policy_book.hpp"
#include "shell/command_result.hpp"

namespace tessary::computer {

// What one agent may use right now.
struct AppPermission {
  std::vector<AllowedApp> allowed;
  bool agent_enabled = false;
  bool any_app = false;

  friend bool operator==(const AppPermission&, const AppPermission&) = default;
};

// The app a verdict is asked about: its id (an executable path or a bundle identifier) and its
// path when known.
struct VerdictIdentity {
  std::string id;
  std::optional<std::string> path;
};

// One protected program: the label people see and the lower-case executable names it covers.
struct ProtectedApp {
  std::string_view label;
  std::span<const std::string_view> ids;
};

// The protected programs in the order people see them; the last row is this program's own.
extern const std::array<ProtectedApp, 16> kProtectedApps;

// The executable names of the rows split by purpose, in order.
extern const std::array<std::string_view, 9> kWindowsPasswordApps;
extern const std::array<std::string_view, 10> kWindowsSystemApps;
extern const std::array<std::string_view, 15> kWindowsTerminalApps;
// Bundle-identifier forms; entries ending in "." are prefixes.
extern const std::array<std::string_view, 10> kBundlePasswordApps;
extern const std::array<std::string_view, 3> kBundleSystemApps;
extern const std::array<std::string_view, 11> kBundleTerminalApps;

// The book's answer for this person and agent, then, when attended, the short grants still
// running at `now` (expired ones are removed). Unattended: only "always" apps and no any-app.
AppPermission computer_app_permission(
    ComputerState& state, const std::optional<std::string>& person_id,
    const std::optional<std::string>& agent_id, bool unattended,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Whether the app may be driven: nothing on success, else the reason, carrying `display_name`.
std::expected<void, GateReason> computer_app_verdict(bool windows, const AppPermission& permission,
                                                     const std::optional<VerdictIdentity>& app,
                                                     std::string_view display_name,
                                                     const std::optional<std::string>& own_exe);

bool app_is_protected(bool windows, std::string_view id, const std::optional<std::string>& path,
                      const std::optional<std::string>& own_exe);

// The verdict's last step for an app no entry allows: with any-app, allowed unless a terminal
// or script host (runs-any-command); without it, not-allowed.
std::expected<void, GateReason> app_terminal_kind(bool windows, bool any_app, std::string_view id,
                                                  std::string_view display_name);

// Path form: the text after its last "\" or "/" equals an entry. Bundle form: an entry ending in
// "." is a prefix of the text, any other entry equals it. The text's ASCII letters are
// lower-cased first; entries are lower case.
bool app_name_in_list(bool path_form, std::span<const std::string_view> list,
                      std::string_view text);

// The protected table as [{"name","ids"}, ...], compact.
shell::Outcome computer_use_blocked_apps();

}  // namespace tessary::computer
