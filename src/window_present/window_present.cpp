/*
 * Brings the main window back to the user and then has its page checked for signs of life.
 */
#include "window_present/window_present.hpp"

#include <optional>

#include "webview_health/webview_health.hpp"
#include "window_visibility/window_visibility.hpp"

namespace tessary::window_present {

void present_main_window_now(const shell::App& app) {
  if (std::optional<shell::Window> window = app.get_window("main")) {
    window->unminimize();
    window->show();
    window->set_focus();
    // An absent minimized state means an explicit show, which clears a recorded minimize and is
    // announced even when nothing changed.
    window_visibility::set_window_visibility(app, std::nullopt, true);
  }
  webview_health::webview_health_check(app, "main page did not answer after relaunch");
}

boost::asio::awaitable<shell::Outcome> present_main_window(shell::App app) {
  present_main_window_now(app);
  co_return shell::Answer::null();
}

}  // namespace tessary::window_present
