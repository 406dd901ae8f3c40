#pragma once

#include <memory>
#include <string>

namespace tessary::shell {

class App;
class Webview;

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

 private:
  std::shared_ptr<detail::AppCore> core_;
  std::shared_ptr<detail::WindowRecord> record_;
};

}  // namespace tessary::shell
