#pragma once

#include "base/async/clock.hpp"
#include "shell/app.hpp"

namespace tessary::quit_guard {

// Longest wait for the cursor session's ending at exit; a stuck helper must not freeze the quit.
inline constexpr std::chrono::seconds kCursorSessionEndWait{5};

// The event loop's run-event handler. An exit request is held back while the front end reports
// unsaved work (it is asked with "tessary://quit-requested"), for at most 10 s unanswered. At
// exit it removes the run marker, so the next start sees a clean exit, ends this run's cursor
// session (waiting at most 5 s), clears a vault copy still on the clipboard, and gives crash
// reporting its last chance to send what it holds.
void app_run_event_handler(shell::App& app, shell::RunEvent& event);
// The same on the monotonic time of `clock`.
void app_run_event_handler_on(shell::App& app, shell::RunEvent& event, const async::Clock& clock);

// The exit's clean-up steps 2 and 3: the cursor session's ending (bounded by `wait`) and the
// vault copy's removal from the clipboard, each skipped when its hook is not registered.
void exit_cleanup_steps(const shell::App& app,
                        std::chrono::milliseconds wait = kCursorSessionEndWait);

// How a run of the application ends: it exits, or the web view's loss restarts it (a restart
// runs no exit request and no exit event).
enum class RunEnd { kExit, kRestart };

// Every clean-up a run's end does, in order. At exit: remove the run marker, end the cursor
// session and clear the vault copy (exit_cleanup_steps), then flush crash reports. Before a
// restart: flush crash reports first, so that a restart that hangs there still leaves the marker
// to report it, then remove the run marker and clear the vault copy.
void run_end_cleanup(const shell::App& app, RunEnd end);

}  // namespace tessary::quit_guard
