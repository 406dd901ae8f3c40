/*
 * Decides what happens when the application is asked to exit and when it really ends.
 * app_run_event_handler supplies the system clock, and app_run_event_handler_on sends an exit
 * request to exit_requested, which may mark the event as prevented, and the exit itself to
 * run_end_cleanup. The state comes from the App by type: without a QuitGuard the exit goes ahead,
 * and without CleanupHooks the hook steps are skipped.
 */
#include "quit_guard/run_event_handler.hpp"

#include <future>
#include <memory>
#include <thread>

#include "base/log.hpp"
#include "crash_reporting/crash_reporting.hpp"
#include "hang/run_marker.hpp"
#include "quit_guard/cleanup_hooks.hpp"
#include "quit_guard/quit_commands.hpp"
#include "quit_guard/quit_guard.hpp"

namespace tessary::quit_guard {
namespace {

void exit_requested(shell::App& app, shell::RunEvent& event, const async::Clock& clock) {
  auto guard = app.state<QuitGuard>();
  if (!guard || !quit_exit_hold(*guard, event.code, clock.steady_now())) return;
  if (app.get_window("main")) {
    if (!app.emit(kQuitRequestedEvent, "null")) {
      log::warn(kQuitLogTarget, "quit guard: could not reach the webview: {}",
                "the event loop has finished");
    }
  } else {
    log::warn(kQuitLogTarget, "quit guard: no main window to ask");
  }
  // Reached from both branches above: a failed emit or a missing main window is only logged, and
  // the exit is held all the same.
  event.prevent_exit();
}

// Runs `step` on a thread of its own and waits for it at most `wait`; a step still running then
// is left to finish (or not) on its own.
void run_bounded(std::function<void()> step, std::chrono::milliseconds wait) {
  // Shared with the thread, which may set it long after this function has returned.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  try {
    // Detached, because joining would wait without limit and destroying a joinable std::thread
    // ends the process.
    std::thread([step = std::move(step), done] {
      step();
      done->set_value();
    }).detach();
  } catch (const std::system_error&) {
    return;
  }
  if (finished.wait_for(wait) != std::future_status::ready) {
    log::warn(kQuitLogTarget, "quit guard: the cursor session did not end within {} ms",
              wait.count());
  }
}

}  // namespace

void exit_cleanup_steps(const shell::App& app, std::chrono::milliseconds wait) {
  auto hooks = app.state<CleanupHooks>();
  if (!hooks) return;
  if (hooks->cursor_session_end) {
    // The lambda owns copies of the app handle and the hook, since its thread can outlive this
    // call.
    run_bounded([app, end = hooks->cursor_session_end] { end(app); }, wait);
  }
  if (hooks->vault_clipboard_clear) hooks->vault_clipboard_clear(app);
}

void run_end_cleanup(const shell::App& app, RunEnd end) {
  if (end == RunEnd::kRestart) crash_reporting::crash_flush(crash_reporting::kCrashDeliveryWait);
  hang::run_marker_remove();
  if (end == RunEnd::kExit) {
    exit_cleanup_steps(app);
    crash_reporting::crash_flush(crash_reporting::kCrashDeliveryWait);
    return;
  }
  if (auto hooks = app.state<CleanupHooks>(); hooks && hooks->vault_clipboard_clear) {
    hooks->vault_clipboard_clear(app);
  }
}

void app_run_event_handler_on(shell::App& app, shell::RunEvent& event, const async::Clock& clock) {
  switch (event.kind) {
    case shell::RunEvent::Kind::kExitRequested:
      exit_requested(app, event, clock);
      return;
    case shell::RunEvent::Kind::kExit:
      run_end_cleanup(app, RunEnd::kExit);
      return;
    case shell::RunEvent::Kind::kReady:
      return;
  }
}

void app_run_event_handler(shell::App& app, shell::RunEvent& event) {
  app_run_event_handler_on(app, event, async::system_clock());
}

}  // namespace tessary::quit_guard
