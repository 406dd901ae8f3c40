#pragma once

#include <expected>
#include <string>

#include "shell/app.hpp"

namespace tessary::async {
class Runtime;
}

namespace tessary::lib {

// The menu-bar window as the setup hook creates it: hidden, frameless, transparent, on top.
shell::WindowConfig menubar_window_config();

// The setup hook: runs once on the main loop when the configured windows exist, before the first
// command. Installs the log file, registers the deep-link schemes, takes the main window's
// frame off, creates the menu-bar window, sets the crash-report identity, reports an unclean end
// of the previous run and arms this run's marker. Fails when the log file or the menu-bar window
// cannot be made.
std::expected<void, std::string> app_setup(shell::App& app);

// The application's setup hook: first starts the uploads wake watch on `runtime` with its own
// reference to the upload manager (a manager that is not registered fails start-up), then the
// steps of app_setup.
std::expected<void, std::string> app_setup_on(shell::App& app, async::Runtime& runtime);

}  // namespace tessary::lib
