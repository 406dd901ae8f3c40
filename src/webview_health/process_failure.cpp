/*
 * Chooses and carries out the response to a failed webview process: nothing, a reload, a dialog or
 * an application restart. A handler attached to each webview passes the failure on; its kind is
 * reduced to a number, an action is picked, the event is noted, and then the action runs.
 * Unresponsiveness and reload history are kept per window label under the state's mutex, while the
 * exit of the browser process is handled once per state. Restarts are spaced out through a marker
 * file, since memory does not survive them.
 */
#include "webview_health/process_failure.hpp"

#include <charconv>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "base/file_contents_replace.hpp"
#include "base/file_read_all.hpp"
#include "base/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "base/unix_time.hpp"
#include "platform/shutdown.hpp"
#include "quit_guard/quit_guard.hpp"
#include "webview_health/webview_health.hpp"

namespace tessary::webview_health {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::string_view kMainLabel = "main";

// Both times go together, so the next report opens a new episode.
void episode_clear(WebviewFailureRecord& record) {
  record.unresponsive_since.reset();
  record.last_unresponsive.reset();
}

// Locks the state's mutex itself, so a caller must not hold it; unresponsive_action leaves its
// locked block first. The episode ends even when the budget is spent and the answer is a dialog.
std::string reload_or_dialog(ProcessFailureState& state, std::string_view label, SteadyTime now) {
  std::lock_guard lock(state.mutex);
  WebviewFailureRecord& record = state.records[std::string(label)];
  episode_clear(record);
  return reload_budget_take(record, now) ? "reload" : "dialog";
}

// None: the episode is too young to act on.
std::optional<std::string> unresponsive_action(const shell::App& app, ProcessFailureState& state,
                                               std::string_view label, SteadyTime now) {
  std::chrono::steady_clock::duration length{};
  {
    std::lock_guard lock(state.mutex);
    WebviewFailureRecord& record = state.records[std::string(label)];
    // A report within the gap of the previous one, the limit included, extends the episode; a
    // later one starts afresh. If reports at 0, 5 and 10 seconds each fall within the gap, the
    // start stays at 0 and the length is 10 seconds.
    if (record.last_unresponsive && now <= *record.last_unresponsive + kUnresponsiveGap) {
      record.last_unresponsive = now;
    } else {
      record.unresponsive_since = now;
      record.last_unresponsive = now;
    }
    length = now - *record.unresponsive_since;
  }
  // The length is cut to whole seconds, so 9.9 seconds counts as 9.
  if (std::chrono::duration_cast<std::chrono::seconds>(length) < kUnresponsiveBeforeAction) {
    return std::nullopt;
  }
  // A reload would lose the unsaved work. The episode is not cleared and no reload is taken from
  // the budget, so the next report within the gap decides again.
  if (auto guard = app.state<quit_guard::QuitGuard>(); guard && guard->unsaved.load()) {
    return "none_unsaved";
  }
  return reload_or_dialog(state, label, now);
}

std::optional<std::filesystem::path> real_local_data_dir(const shell::App& app) {
  auto paths = app.paths();
  if (!paths) return std::nullopt;
  return paths->app_local_data_dir;
}

std::string browser_exit_action(const shell::App& app, const FailureEnv& env,
                                ProcessFailureState& state) {
  // Only the first caller gets false from the exchange. The flag stays set whatever is decided
  // below, so a later browser exit on the same state answers "none", even after a dialog.
  if (state.browser_exit_handled.exchange(true)) return "none";
  if (env.shutting_down ? env.shutting_down() : platform::is_shutting_down()) {
    return "none_shutting_down";
  }
  const std::optional<std::filesystem::path> folder =
      env.local_data_dir ? env.local_data_dir() : real_local_data_dir(app);
  // Without a folder the time of a restart cannot be remembered, and restarts could follow each
  // other without limit.
  if (!folder) return "dialog";
  const std::filesystem::path marker = *folder / kRestartMarkerFile;
  // A missing or unreadable marker leaves 0, which counts as a restart long ago.
  std::uint64_t last = 0;
  if (const auto text = file_read_all(marker)) last = restart_marker_value(*text);
  const std::uint64_t now = env.unix_secs ? env.unix_secs() : unix_time_secs();
  // If the clock went back, the elapsed time is taken as 0. With last at 1000 and now at 990, the
  // unsigned subtraction would otherwise wrap to a huge number and allow the restart.
  if ((now > last ? now - last : 0) < kRestartSpacingSecs) return "dialog";
  // The marker is written before the restart, because the next process relies on it for the
  // spacing. If it cannot be written, the dialog is shown instead.
  if (!own_file_replace(marker, std::to_string(now))) return "dialog";
  return "restart";
}

}  // namespace

ProcessFailureState& process_failure_state() {
  // Created on first use and shared by the whole process.
  static ProcessFailureState state;
  return state;
}

// Takes no lock; reload_or_dialog calls it with the state's mutex held, as the record requires.
bool reload_budget_take(WebviewFailureRecord& record, SteadyTime now) {
  // Forgets reloads that are at least a window old, in whole seconds. Were the window 60 seconds,
  // a reload at 100 would still count at 159.9 and be dropped at 160. Times later than now are
  // kept.
  std::erase_if(record.recent_reloads, [now](SteadyTime at) {
    return at <= now && std::chrono::duration_cast<std::chrono::seconds>(now - at) >= kReloadWindow;
  });
  // A refused reload is not recorded, so repeated failures do not push back the moment the budget
  // frees up.
  if (record.recent_reloads.size() >= kReloadsPerWindow) return false;
  record.recent_reloads.push_back(now);
  return true;
}

// The numbers are WebView2's own process-failure kinds. Those without a name here keep their
// number: 4 becomes "other_4".
std::string process_failure_kind_name(int kind) {
  switch (kind) {
    case 0:
      return "browser_exited";
    case 1:
      return "render_exited";
    case 2:
      return "render_unresponsive";
    case 3:
      return "frame_render_exited";
    case 6:
      return "gpu_exited";
    default:
      return fmt::format("other_{}", kind);
  }
}

std::optional<int> process_failure_kind_value(const shell::ProcessFailure& failure) {
  // The number reported by the runtime wins, as it can tell apart kinds that the enumeration folds
  // into kOther. The switch below is the fallback and gives the same numbers.
  if (failure.kind_value) return failure.kind_value;
  switch (failure.kind) {
    case shell::ProcessFailure::Kind::kBrowserExited:
      return 0;
    case shell::ProcessFailure::Kind::kRenderExited:
      return 1;
    case shell::ProcessFailure::Kind::kRenderUnresponsive:
      return 2;
    case shell::ProcessFailure::Kind::kFrameRenderExited:
      return 3;
    case shell::ProcessFailure::Kind::kGpuExited:
      return 6;
    case shell::ProcessFailure::Kind::kOther:
      return std::nullopt;
  }
  return std::nullopt;
}

std::uint64_t restart_marker_value(std::string_view text) {
  text = text::trim_white_space(text);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Anything but a whole unsigned number gives 0, the same as no marker: empty text, "12x", "-5"
  // or a value past 64 bits.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return 0;
  return value;
}

// Does nothing for windows other than the main one. The boot watchdog is started only when a page
// load is to follow, not when a dialog is shown.
void webview_recovery_prepare(const shell::App& app, std::string_view label, bool dialog) {
  if (label != kMainLabel) return;
  main_page_reset(app);
  if (!dialog) boot_watchdog_start(app);
}

std::string webview_process_failed(const shell::App& app, shell::Webview& sender,
                                   std::string_view runtime, const shell::ProcessFailure& failure,
                                   const FailureEnv& env, ProcessFailureState& state) {
  const std::optional<int> kind = process_failure_kind_value(failure);
  const SteadyTime now = env.steady_now ? env.steady_now() : std::chrono::steady_clock::now();
  const std::string& label = sender.label();
  std::string action = "none";
  // An empty kind equals none of these numbers, so it falls through with the action "none", as do
  // frame, GPU and other failures.
  if (kind == 2) {
    std::optional<std::string> chosen = unresponsive_action(app, state, label, now);
    // Returns before the note below, so reports from an episode still too young leave no trace in
    // the log.
    if (!chosen) return "none";
    action = std::move(*chosen);
  } else if (kind == 1) {
    action = reload_or_dialog(state, label, now);
  } else if (kind == 0) {
    action = browser_exit_action(app, env, state);
  }
  // An unreadable kind is only noted: acting on a guess could restart the application.
  const std::string kind_name = kind ? process_failure_kind_name(*kind) : "unknown";
  std::string process;
  text::string_take_chars(process, failure.process_description, kProcessDescriptionMaxChars);
  // Noted before the action is carried out, so the record exists even if a restart ends the
  // process. The exit code is shown as unsigned 32-bit hexadecimal: -1073741819 reads 0xc0000005.
  webview_health_note(
      app, "webview2 process failed",
      {{"kind", kind_name},
       {"reason", std::to_string(failure.reason_code)},
       {"exit_code", fmt::format("0x{:x}", static_cast<std::uint32_t>(failure.exit_code))},
       {"process", process},
       {"window", label},
       {"runtime", std::string(runtime)},
       {"remote_session", remote_session_text()},
       {"action", action}});
  if (action == "reload") {
    // Comes before the reload so that the reset and the watchdog are in place when the new page
    // starts loading.
    webview_recovery_prepare(app, label, false);
    // A failed reload is only logged: the returned action stays "reload" and its place in the
    // budget remains used.
    if (auto reloaded = sender.reload(); !reloaded) {
      log::warn(kWinLogTarget, "webview health: Reload after {} failed: {}", kind_name,
                reloaded.error());
    }
  } else if (action == "dialog") {
    webview_recovery_prepare(app, label, true);
    fatal_window_message(app);
  } else if (action == "restart") {
    if (env.restart) {
      env.restart(app);
    } else {
      app.restart();
    }
  }
  return action;
}

// The handler owns the runtime text and the environment, because it runs long after this call has
// returned. If it cannot be attached, a warning is logged and the webview goes on without this
// recovery.
void webview_failure_attach(shell::Webview& webview, std::string runtime, FailureEnv env) {
  auto watched = webview.watch_process_failures(
      [runtime = std::move(runtime), env = std::move(env)](shell::Webview& sender,
                                                           const shell::ProcessFailure& failure) {
        webview_process_failed(sender.app(), sender, runtime, failure, env);
      });
  if (!watched) {
    log::warn(kWinLogTarget, "webview health: with_webview failed: {}", watched.error());
  }
}

}  // namespace tessary::webview_health
