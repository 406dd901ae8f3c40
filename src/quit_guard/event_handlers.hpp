#pragma once

#include "shell/events.hpp"
#include "shell/webview.hpp"
#include "shell/window.hpp"

namespace tessary::quit_guard {

// The page-load hook: a page that starts loading again has lost its channels, so every stream
// subscribed from its web view is cancelled ("page load"). The end of a load does nothing.
void app_page_load_handler(shell::Webview& webview, const shell::PageLoadEvent& event);

// The window-event hook: a destroyed window's stream subscriptions are cancelled
// ("window closed"). Other events do nothing here.
void app_window_event_handler(shell::Window& window, shell::WindowEvent& event);

}  // namespace tessary::quit_guard
