/*
 * Reacts to page loads and window events by cancelling streams and keeping the main window's
 * recorded visibility current. Stream cancelling applies to whichever window the event names,
 * while hiding, visibility and closing the source window depend on the "main" label. The source
 * window is closed through the CleanupHooks state, so this code needs no direct link to its owner.
 */
#include "quit_guard/event_handlers.hpp"

#include <optional>
#include <string_view>

#include "quit_guard/cleanup_hooks.hpp"
#include "shell/app.hpp"
#include "sse/stream_registries.hpp"
#include "window_visibility/window_visibility.hpp"

namespace tessary::quit_guard {
namespace {

constexpr std::string_view kMainLabel = "main";

void cancel_window_streams(const shell::App& app, std::string_view label, std::string_view reason) {
  sse::stream_registries_cancel_window(app, label, reason);
}

void close_source_window_if_open(const shell::App& app) {
  // Both the state and the function may be absent, and calling an empty std::function would throw.
  if (auto hooks = app.state<CleanupHooks>(); hooks && hooks->close_source_window_if_open) {
    hooks->close_source_window_if_open(app);
  }
}

}  // namespace

void app_page_load_handler(shell::Webview& webview, const shell::PageLoadEvent& event) {
  if (event.kind != shell::PageLoadEvent::Kind::kStarted) return;
  const shell::App app = webview.app();
  cancel_window_streams(app, webview.label(), "page load");
  if (webview.label() == kMainLabel) close_source_window_if_open(app);
}

void app_window_event_handler(shell::Window& window, shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEvent::Kind::kResized:
      if (window.label() != kMainLabel) return;
      // The state the resize reports, else the window's state now; a window gone meanwhile
      // reads as not minimized and visible.
      window_visibility::set_window_visibility(window.app(),
                                               event.minimized.value_or(window.is_minimized()),
                                               !window.is_alive() || window.is_visible());
      return;
    case shell::WindowEvent::Kind::kCloseRequested: {
      if (window.label() != kMainLabel) return;
      const shell::App app = window.app();
      window.hide();
      // No minimized value is given here, as a close request says nothing about it; only the
      // visible state is reported as false.
      window_visibility::set_window_visibility(app, std::nullopt, false);
      close_source_window_if_open(app);
      // Without this the close would go ahead and destroy the window that was just hidden.
      event.prevent_close();
      return;
    }
    // Applies to every window, the main one included.
    case shell::WindowEvent::Kind::kDestroyed:
      cancel_window_streams(window.app(), window.label(), "window closed");
      return;
    case shell::WindowEvent::Kind::kFocused:
    case shell::WindowEvent::Kind::kMoved:
    case shell::WindowEvent::Kind::kScaleChanged:
      return;
  }
}

}  // namespace tessary::quit_guard
