#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/events.hpp"
#include "shell/monitor.hpp"

namespace tessary::shell {

class App;
class Webview;
class Window;

// Runs on the main loop, after the application's window-event hook.
using WindowEventListener = std::function<void(Window&, const WindowEvent&)>;

namespace detail {
class AppCore;
struct WindowRecord;
}  // namespace detail

// A handle to one native window; cheap to copy, usable from any thread. Operations on a
// destroyed window do nothing and its flags read false.
class Window {
 public:
  Window(std::shared_ptr<detail::AppCore> core, std::shared_ptr<detail::WindowRecord> record);

  const std::string& label() const;
  Webview webview() const;
  App app() const;
  bool is_alive() const;

  std::string title() const;
  bool is_visible() const;
  bool is_focused() const;
  bool is_minimized() const;
  bool is_maximized() const;
  bool is_decorated() const;

  void set_title(std::string title) const;
  void show() const;
  void hide() const;
  void minimize() const;
  void unminimize() const;
  void maximize() const;
  void unmaximize() const;
  // Shows or removes the native title bar and frame.
  void set_decorations(bool decorations) const;
  // Asks for focus; the backend reports the change as Focused events.
  void set_focus() const;

  // A close request: the window-event hook sees CloseRequested on the main loop and may prevent
  // it; otherwise the window is destroyed.
  void close() const;
  // Destroys the window without asking.
  void destroy() const;

  // Geometry. Each request goes to the window system; the error says why it was refused (the
  // window is gone, or the backend cannot).
  std::expected<void, std::string> set_position(ScreenPoint logical) const;
  std::expected<void, std::string> set_outer_position(ScreenPoint physical) const;
  // The inner size, logical pixels.
  std::expected<void, std::string> set_size(double width, double height) const;
  std::expected<void, std::string> set_min_size(double width, double height) const;
  std::expected<void, std::string> center() const;
  std::expected<double, std::string> scale_factor() const;
  // None when the window lies on no monitor.
  std::expected<std::optional<Monitor>, std::string> current_monitor() const;
  // The native window's handle, its client area's width (physical pixels) and its dots per inch
  // (0 when unknown).
  std::expected<std::uint64_t, std::string> native_handle() const;
  // The X11 id of the window, none when it has none (headless, another window system, gone).
  std::optional<std::uint64_t> x11_window_id() const;
  std::expected<std::int32_t, std::string> client_width() const;
  std::uint32_t dpi() const;

  // `listener` hears every later event of this window; kept until the window is destroyed.
  void on_window_event(WindowEventListener listener) const;

 private:
  std::shared_ptr<detail::AppCore> core_;
  std::shared_ptr<detail::WindowRecord> record_;
};

}  // namespace tessary::shell
