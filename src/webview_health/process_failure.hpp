#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "shell/webview.hpp"

namespace tessary::webview_health {

inline constexpr std::string_view kWinLogTarget = "app_lib::webview_health::win";
inline constexpr std::string_view kRestartMarkerFile = "webview-restart.marker";
inline constexpr std::string_view kRuntimeUnknown = "unknown";
inline constexpr std::chrono::seconds kUnresponsiveGap{45};
inline constexpr std::chrono::seconds kUnresponsiveBeforeAction{60};
inline constexpr std::chrono::seconds kReloadWindow{300};
inline constexpr std::size_t kReloadsPerWindow = 2;
inline constexpr std::uint64_t kRestartSpacingSecs = 600;
inline constexpr std::size_t kProcessDescriptionMaxChars = 80;

// What the automatic recovery remembers of one window.
struct WebviewFailureRecord {
  std::vector<std::chrono::steady_clock::time_point> recent_reloads;
  std::optional<std::chrono::steady_clock::time_point> unresponsive_since;
  std::optional<std::chrono::steady_clock::time_point> last_unresponsive;
};

// The records by window label and the browser-exit flag. One per process.
struct ProcessFailureState {
  std::mutex mutex;  // guards `records`; never held across a note or an action
  std::map<std::string, WebviewFailureRecord, std::less<>> records;
  std::atomic<bool> browser_exit_handled{false};
};
ProcessFailureState& process_failure_state();

// Drops reloads 300 s old or older; grants one more (recording `now`) while fewer than two are
// left.
bool reload_budget_take(WebviewFailureRecord& record, std::chrono::steady_clock::time_point now);

// "browser_exited", "render_exited", "render_unresponsive", "frame_render_exited", "gpu_exited"
// or "other_<n>".
std::string process_failure_kind_name(int kind);
// The engine's kind value of `failure`; none when it could not be read.
std::optional<int> process_failure_kind_value(const shell::ProcessFailure& failure);

// The restart marker's time: its text trimmed and read as an unsigned decimal, else 0.
std::uint64_t restart_marker_value(std::string_view text);

// What the handler takes from its surroundings; an empty member is the real one.
struct FailureEnv {
  std::function<std::chrono::steady_clock::time_point()> steady_now{};
  std::function<std::uint64_t()> unix_secs{};
  std::function<bool()> shutting_down{};
  // The application local data folder; none when it cannot be resolved.
  std::function<std::optional<std::filesystem::path>()> local_data_dir{};
  // Restarts the application; does not return when real.
  std::function<void(const shell::App&)> restart{};
};

// Names the failure, picks the action ("none", "none_shutting_down", "none_unsaved", "reload",
// "dialog" or "restart"), writes the note "webview2 process failed" and carries the action out.
// Returns the action. Main loop.
std::string webview_process_failed(const shell::App& app, shell::Webview& sender,
                                   std::string_view runtime, const shell::ProcessFailure& failure,
                                   const FailureEnv& env = {},
                                   ProcessFailureState& state = process_failure_state());

// A page of "main" is marked not mounted, and its boot watchdog started unless a dialog follows.
void webview_recovery_prepare(const shell::App& app, std::string_view label, bool dialog);

// Watches `webview`'s process failures with the engine version `runtime`; a web view that can no
// longer be watched is a Warn line and runs unwatched.
void webview_failure_attach(shell::Webview& webview, std::string runtime, FailureEnv env = {});

}  // namespace tessary::webview_health
