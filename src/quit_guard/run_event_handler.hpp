#pragma once

#include "shell/app.hpp"

namespace tessary::quit_guard {

// The event loop's run-event handler. At exit it removes the run marker, so the next start sees
// a clean exit, ends this run's cursor session without waiting for the helper, clears a vault copy
// still on the clipboard, and gives crash reporting its last chance to send what it holds.
void app_run_event_handler(shell::App& app, shell::RunEvent& event);

}  // namespace tessary::quit_guard
