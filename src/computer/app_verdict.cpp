/*
 * Decides whether an agent may drive an app on this device. computer_app_permission gathers what
 * the policy book and the short grants allow into a plain value, and computer_app_verdict then
 * judges one app against that value without taking a lock. Protected programs are refused before
 * the allowed entries are read, so no permission can open them. The table shown to people and the
 * flat lists used for matching hold the same Windows names separately and must be changed
 * together.
 */
#include "computer/app_verdict.hpp"

#include <algorithm>
#include <mutex>

#include "base/json/writer.hpp"
#include "base/text/ascii.hpp"
#include "config/deployment.hpp"

namespace tessary::computer {
namespace {

// The table rows hold spans into these arrays, so they need static storage. Names must be lower
// case, because matching folds only the text it is given.
constexpr std::string_view k1Password[] = {"1password.exe"};
constexpr std::string_view kBitwarden[] = {"bitwarden.exe"};
constexpr std::string_view kLastPass[] = {"lastpass.exe"};
constexpr std::string_view kKeePass[] = {"keepass.exe"};
constexpr std::string_view kKeePassXC[] = {"keepassxc.exe"};
constexpr std::string_view kDashlane[] = {"dashlane.exe"};
constexpr std::string_view kNordPass[] = {"nordpass.exe"};
constexpr std::string_view kKeeper[] = {"keeperpasswordmanager.exe"};
constexpr std::string_view kSignIn[] = {"credentialuibroker.exe"};
constexpr std::string_view kSettings[] = {"systemsettings.exe"};
constexpr std::string_view kRundll[] = {"rundll32.exe"};
constexpr std::string_view kControl[] = {"control.exe"};
constexpr std::string_view kRegistry[] = {"regedit.exe", "regedt32.exe"};
constexpr std::string_view kMmc[] = {"mmc.exe"};
constexpr std::string_view kTaskManager[] = {"taskmgr.exe"};
constexpr std::string_view kSelf[] = {"tessary.exe", "tessary dev.exe", "agent-desktop.exe"};

}  // namespace

// Read only for the list shown to people. A name added here alone would be shown as blocked
// without being blocked.
const std::array<ProtectedApp, 16> kProtectedApps = {{
    {"1Password", k1Password},
    {"Bitwarden", kBitwarden},
    {"LastPass", kLastPass},
    {"KeePass", kKeePass},
    {"KeePassXC", kKeePassXC},
    {"Dashlane", kDashlane},
    {"NordPass", kNordPass},
    {"Keeper", kKeeper},
    {"Windows sign-in prompts", kSignIn},
    {"Settings", kSettings},
    {"Windows program runner (rundll32)", kRundll},
    {"Control Panel", kControl},
    {"Registry Editor", kRegistry},
    {"Management Console", kMmc},
    {"Task Manager", kTaskManager},
    {"Tessary", kSelf},
}};

// This list followed by kWindowsSystemApps must equal the table's names in row order, 9 + 10 = 19.
const std::array<std::string_view, 9> kWindowsPasswordApps = {
    "1password.exe",         "bitwarden.exe", "lastpass.exe", "keepass.exe",
    "keepassxc.exe",         "dashlane.exe",  "nordpass.exe", "keeperpasswordmanager.exe",
    "credentialuibroker.exe"};
const std::array<std::string_view, 10> kWindowsSystemApps = {
    "systemsettings.exe", "rundll32.exe",     "control.exe", "regedit.exe",
    "regedt32.exe",       "mmc.exe",          "taskmgr.exe", "tessary.exe",
    "tessary dev.exe",    "agent-desktop.exe"};
// These are not protected: any-app does not cover them, but an allowed entry for the exact program
// does.
const std::array<std::string_view, 15> kWindowsTerminalApps = {
    "cmd.exe",     "powershell.exe",      "powershell_ise.exe", "pwsh.exe",
    "wt.exe",      "windowsterminal.exe", "openconsole.exe",    "conhost.exe",
    "wsl.exe",     "wslhost.exe",         "bash.exe",           "mintty.exe",
    "wscript.exe", "cscript.exe",         "mshta.exe"};
// The final dot decides the match: "com.1password." covers every identifier that begins with it,
// while "com.callpod.keeper" covers only itself.
const std::array<std::string_view, 10> kBundlePasswordApps = {
    "com.1password.",      "com.agilebits.",          "com.bitwarden.",     "com.lastpass.",
    "com.dashlane.",       "org.keepassxc.",          "com.callpod.keeper", "com.nordsec.nordpass",
    "com.apple.passwords", "com.apple.keychainaccess"};
const std::array<std::string_view, 3> kBundleSystemApps = {
    "com.apple.systempreferences", "com.apple.settings.", config::kOwnBundlePrefix};
const std::array<std::string_view, 11> kBundleTerminalApps = {
    "com.apple.terminal",    "com.googlecode.iterm2", "dev.warp.",
    "net.kovidgoyal.kitty",  "org.alacritty",         "com.github.wez.wezterm",
    "com.mitchellh.ghostty", "co.zeit.hyper",         "com.apple.scripteditor2",
    "com.apple.automator",   "com.apple.shortcuts"};

bool app_name_in_list(bool path_form, std::span<const std::string_view> list,
                      std::string_view text) {
  // Must stay alive as long as the view below, which points into it.
  const std::string lowered = text::ascii_lower(text);
  std::string_view name = lowered;
  if (path_form) {
    const std::size_t slash = name.find_last_of("\\/");
    // A path that ends in a separator leaves an empty name, which equals no entry.
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return std::find(list.begin(), list.end(), name) != list.end();
  }
  return std::any_of(list.begin(), list.end(), [&](std::string_view entry) {
    return entry.ends_with('.') ? name.starts_with(entry) : name == entry;
  });
}

bool app_is_protected(bool windows, std::string_view id, const std::optional<std::string>& path,
                      const std::optional<std::string>& own_exe) {
  // Catches this program under a changed file name, which the lists would miss. With either path
  // unknown, only the lists decide.
  if (path && own_exe && text::ascii_iequal(*path, *own_exe)) return true;
  if (windows) {
    return app_name_in_list(true, kWindowsPasswordApps, id) ||
           app_name_in_list(true, kWindowsSystemApps, id);
  }
  return app_name_in_list(false, kBundlePasswordApps, id) ||
         app_name_in_list(false, kBundleSystemApps, id);
}

std::expected<void, GateReason> app_terminal_kind(bool windows, bool any_app, std::string_view id,
                                                  std::string_view display_name) {
  // Comes before the terminal test, so a terminal without any-app is reported as not allowed
  // rather than as running any command.
  if (!any_app) {
    return std::unexpected(GateReason::with_text(GateKind::kNotAllowed, std::string(display_name)));
  }
  const bool terminal = windows ? app_name_in_list(true, kWindowsTerminalApps, id)
                                : app_name_in_list(false, kBundleTerminalApps, id);
  if (terminal) {
    return std::unexpected(
        GateReason::with_text(GateKind::kRunsAnyCommand, std::string(display_name)));
  }
  return {};
}

// The order of the checks picks the reason given: agent off, unidentified, protected, allowed by
// entry, then the any-app step.
std::expected<void, GateReason> computer_app_verdict(bool windows, const AppPermission& permission,
                                                     const std::optional<VerdictIdentity>& app,
                                                     std::string_view display_name,
                                                     const std::optional<std::string>& own_exe) {
  if (!permission.agent_enabled) return std::unexpected(GateReason::plain(GateKind::kComputerOff));
  if (!app) {
    return std::unexpected(
        GateReason::with_text(GateKind::kUnidentified, std::string(display_name)));
  }
  // Must stay ahead of the loop over the allowed entries, or an entry could open a protected
  // program.
  if (app_is_protected(windows, app->id, app->path, own_exe)) {
    return std::unexpected(GateReason::with_text(GateKind::kProtected, std::string(display_name)));
  }
  // An unknown path is compared as empty text, so an entry that stores a path does not match it.
  const std::string_view path = app->path ? std::string_view(*app->path) : std::string_view();
  for (const AllowedApp& entry : permission.allowed) {
    // Both must agree. An entry for cmd.exe with the path D:\cmd.exe does not cover the one in
    // System32, which goes on to the any-app step.
    if (text::ascii_iequal(entry.id, app->id) && text::ascii_iequal(entry.path, path)) return {};
  }
  return app_terminal_kind(windows, permission.any_app, app->id, display_name);
}

AppPermission computer_app_permission(ComputerState& state,
                                      const std::optional<std::string>& person_id,
                                      const std::optional<std::string>& agent_id, bool unattended,
                                      std::chrono::steady_clock::time_point now) {
  // Starts with everything off, and each early return below hands back this refusal.
  AppPermission permission;
  if (!person_id || !agent_id) return permission;
  {
    // Held only inside this block, so the book is released before the grants are locked and the
    // two locks are never held together here.
    const auto book = state.book.lock();
    const auto person = book->people.find(*person_id);
    if (person == book->people.end() || !person->second.enabled) return permission;
    const auto agent = person->second.agents.find(*agent_id);
    if (agent == person->second.agents.end() || !agent->second.enabled) return permission;
    permission.agent_enabled = true;
    // Any-app needs somebody attending, whatever the policy says.
    permission.any_app = agent->second.any_app && !unattended;
    for (const AllowedApp& app : agent->second.allowed) {
      if (!unattended || app.always) permission.allowed.push_back(app);
    }
  }
  // Returns before the grants are touched, so an unattended call does not clear expired ones
  // either.
  if (unattended) return permission;
  const auto grants = state.allowed_now.lock();
  // Drops expired grants of every person and agent, not only of the pair asked about.
  std::erase_if(*grants, [&](const AppRecord& grant) { return app_record_expired(grant, now); });
  for (const AppRecord& grant : *grants) {
    if (grant.person_id == *person_id && grant.agent_id == *agent_id) {
      // May repeat an app the book already allows; the verdict stops at the first match.
      permission.allowed.push_back(grant.app);
    }
  }
  return permission;
}

shell::Outcome computer_use_blocked_apps() {
  // Written by hand to keep "name" ahead of "ids" in each row.
  std::string out = "[";
  for (const ProtectedApp& row : kProtectedApps) {
    // Longer than the opening bracket means a row is already there, so a comma is due.
    if (out.size() > 1) out.push_back(',');
    out += "{\"name\":";
    json::write_string(out, row.label);
    out += ",\"ids\":[";
    for (std::size_t i = 0; i < row.ids.size(); ++i) {
      if (i > 0) out.push_back(',');
      json::write_string(out, row.ids[i]);
    }
    out += "]}";
  }
  out.push_back(']');
  return shell::Answer::raw_json(std::move(out));
}

}  // namespace tessary::computer
