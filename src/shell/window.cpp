/*
 * Turns calls on a window handle into reads of a shared window record or requests to the
 * application core. Copies of a handle share one record, so they see the same state. Reads lock
 * the record's mutex for that one value, so two reads in a row may straddle a change. Flag changes
 * travel as small functions that the core's update_window applies to the WindowFlags, while
 * focusing, closing and destroying have core calls of their own.
 */
#include "shell/window.hpp"

#include <utility>

#include "shell/app.hpp"
#include "shell/app_core.hpp"

namespace tessary::shell {

Window::Window(std::shared_ptr<detail::AppCore> core, std::shared_ptr<detail::WindowRecord> record)
    : core_(std::move(core)), record_(std::move(record)) {}

// Read without the lock and returned by reference; the reference lasts only as long as something
// still holds the record.
const std::string& Window::label() const { return record_->label; }

Webview Window::webview() const { return Webview(core_, record_); }

App Window::app() const { return App(core_); }

bool Window::is_alive() const {
  std::lock_guard lock(record_->mutex);
  return record_->alive;
}

// Unlike the flags, the title is not tied to `alive`: a destroyed window still answers with its
// last one.
std::string Window::title() const {
  std::lock_guard lock(record_->mutex);
  return record_->flags.title;
}

bool Window::is_visible() const {
  std::lock_guard lock(record_->mutex);
  return record_->alive && record_->flags.visible;
}

bool Window::is_focused() const {
  std::lock_guard lock(record_->mutex);
  return record_->alive && record_->focused;
}

bool Window::is_minimized() const {
  std::lock_guard lock(record_->mutex);
  return record_->alive && record_->flags.minimized;
}

bool Window::is_maximized() const {
  std::lock_guard lock(record_->mutex);
  return record_->alive && record_->flags.maximized;
}

bool Window::is_decorated() const {
  std::lock_guard lock(record_->mutex);
  return record_->alive && record_->flags.decorations;
}

void Window::set_title(std::string title) const {
  // The function captures `title` by reference, so it must run before update_window returns.
  core_->update_window(*record_, [&](WindowFlags& flags) { flags.title = std::move(title); });
}

void Window::show() const {
  core_->update_window(*record_, [](WindowFlags& flags) { flags.visible = true; });
}

void Window::hide() const {
  core_->update_window(*record_, [](WindowFlags& flags) { flags.visible = false; });
}

void Window::minimize() const {
  core_->update_window(*record_, [](WindowFlags& flags) { flags.minimized = true; });
}

void Window::unminimize() const {
  core_->update_window(*record_, [](WindowFlags& flags) { flags.minimized = false; });
}

void Window::maximize() const {
  core_->update_window(*record_, [](WindowFlags& flags) { flags.maximized = true; });
}

void Window::unmaximize() const {
  core_->update_window(*record_, [](WindowFlags& flags) { flags.maximized = false; });
}

void Window::set_decorations(bool decorations) const {
  core_->update_window(*record_, [&](WindowFlags& flags) { flags.decorations = decorations; });
}

void Window::set_focus() const { core_->focus_window(*record_); }

void Window::close() const { core_->request_close(record_); }

void Window::destroy() const { core_->destroy_window(record_, /*tell_backend=*/true); }

}  // namespace tessary::shell
