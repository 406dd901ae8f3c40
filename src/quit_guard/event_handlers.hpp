#pragma once

#include "shell/events.hpp"
#include "shell/webview.hpp"
#include "shell/window.hpp"

namespace tessary::quit_guard {

// The page-load hook: a page that starts loading again has lost its channels, so every stream
// subscribed from its web view is cancelled ("page load"); a reloading main page also closes the
// source window. The end of a load does nothing.
void app_page_load_handler(shell::Webview& webview, const shell::PageLoadEvent& event);

// The window-event hook. The main window is never closed by the person: a close request hides
// it, records it hidden and closes the source window. Its resizes report its minimized and
// visible state. A destroyed window's stream subscriptions are cancelled ("window closed").
void app_window_event_handler(shell::Window& window, shell::WindowEvent& event);

}  // namespace tessary::quit_guard
