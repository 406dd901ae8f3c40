#include "quit_guard/event_handlers.hpp"

#include <string_view>

#include "shell/app.hpp"
#include "sse/stream_registries.hpp"

namespace tessary::quit_guard {
namespace {

void cancel_window_streams(const shell::App& app, std::string_view label, std::string_view reason) {
  sse::stream_registries_cancel_window(app, label, reason);
}

}  // namespace

void app_page_load_handler(shell::Webview& webview, const shell::PageLoadEvent& event) {
  if (event.kind != shell::PageLoadEvent::Kind::kStarted) return;
  cancel_window_streams(webview.app(), webview.label(), "page load");
}

void app_window_event_handler(shell::Window& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::kDestroyed) return;
  cancel_window_streams(window.app(), window.label(), "window closed");
}

}  // namespace tessary::quit_guard
