#pragma once

#include <boost/asio/awaitable.hpp>

#include "shell/app.hpp"
#include "shell/command_result.hpp"

namespace tessary::window_present {

// Unminimizes, shows and focuses the main window (failures ignored), records it visible, and in
// every case starts a health check of the main page. From any thread; never fails.
void present_main_window_now(const shell::App& app);

// The command: presents the main window and resolves with null.
boost::asio::awaitable<shell::Outcome> present_main_window(shell::App app);

}  // namespace tessary::window_present
