#pragma once

#include <functional>

#include "shell/app.hpp"

namespace tessary::quit_guard {

// What other subsystems give the event-loop handlers and the exit, registered at start-up as a
// managed state. Header-only, so that layers below the handlers (the restart of the process-
// failure handler) reach the same steps. A step left empty, or a state not registered at all,
// is skipped.
struct CleanupHooks {
  // Closes the source window when it is open.
  std::function<void(const shell::App&)> close_source_window_if_open{};
  // Ends this run's cursor-overlay session with the helper.
  std::function<void(const shell::App&)> cursor_session_end{};
  // Empties the clipboard when it still holds the vault's last copy.
  std::function<void(const shell::App&)> vault_clipboard_clear{};
};

}  // namespace tessary::quit_guard
