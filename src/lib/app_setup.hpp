#pragma once

#include <expected>
#include <string>

#include "shell/app.hpp"

namespace tessary::lib {

// The menu-bar window as the setup hook creates it: hidden, frameless, transparent, on top.
shell::WindowConfig menubar_window_config();

// The setup hook: runs once on the main loop when the configured windows exist, before the first
// command. Installs the log file, registers the deep-link schemes, takes the main window's
// frame off, creates the menu-bar window, sets the crash-report identity, reports an unclean end
// of the previous run and arms this run's marker. Fails when the log file or the menu-bar window
// cannot be made.
std::expected<void, std::string> app_setup(shell::App& app);

}  // namespace tessary::lib
