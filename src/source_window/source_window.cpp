/*
 * Opens, reuses and closes a single secondary window, found by its label. An open waits its turn
 * on a lock, then either brings the existing window forward or creates a hidden one, places it and
 * shows it. Placement prefers a monitor other than the main window's and otherwise centres. When
 * the window is destroyed, a listener tells the main window's page.
 */
#include "source_window/source_window.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/mutex.hpp"

namespace tessary::source_window {
namespace {

constexpr double kShare = 0.9;
constexpr double kMaxWidth = 920;
constexpr double kMaxHeight = 1040;
constexpr std::int32_t kOtherMonitorInset = 40;

// Serialises the opens; never destroyed, so no open outlives it.
async::AsyncMutex& open_lock() {
  static auto* lock = new async::AsyncMutex();
  return *lock;
}

void centre_on(const shell::Window& window, const shell::Monitor& monitor) {
  const CentredPlace place = source_window_centred(monitor);
  (void)window.set_size(place.width, place.height);
  (void)window.set_outer_position({static_cast<double>(place.x), static_cast<double>(place.y)});
}

void place(const shell::App& app, const shell::Window& window) {
  std::optional<shell::Monitor> main_monitor;
  if (auto main = app.get_window("main")) {
    // The first test is for a failed query, the second for a main window that lies on no monitor.
    if (auto monitor = main->current_monitor(); monitor && *monitor) main_monitor = **monitor;
  }
  if (main_monitor) {
    if (auto monitors = app.monitors()) {
      auto other = std::ranges::find_if(*monitors, [&](const shell::Monitor& monitor) {
        // Monitors are told apart by their origin, so two that mirror each other at the same
        // position count as one.
        return monitor.rect.x != main_monitor->rect.x || monitor.rect.y != main_monitor->rect.y;
      });
      if (other != monitors->end()) {
        (void)window.set_outer_position({static_cast<double>(other->work.x + kOtherMonitorInset),
                                         static_cast<double>(other->work.y + kOtherMonitorInset)});
        // Follows the move, so that the window is maximized on the monitor it was just sent to.
        window.maximize();
        return;
      }
    }
    centre_on(window, *main_monitor);
    return;
  }
  if (auto primary = app.primary_monitor(); primary && *primary) {
    centre_on(window, **primary);
    return;
  }
  (void)window.center();
}

void source_window_close_notify(shell::Window& window, const shell::WindowEvent& event) {
  // Only the actual destruction is reported; a close request that gets prevented sends nothing.
  if (event.kind != shell::WindowEvent::Kind::kDestroyed) return;
  window.app().emit_to("main", kSourceClosedEvent, "null");
}

}  // namespace

shell::WindowConfig source_window_config(std::string title) {
  shell::WindowConfig config;
  config.label = std::string(kSourceLabel);
  config.url = "/?window=source";
  config.title = std::move(title);
  config.width = kMaxWidth;
  config.height = kMaxHeight;
  config.min_width = 420;
  config.min_height = 360;
  config.resizable = true;
  // Stays hidden until it has been placed, so it does not appear in one spot and then jump.
  config.visible = false;
  return config;
}

CentredPlace source_window_centred(const shell::Monitor& monitor) {
  const double s = shell::usable_scale(monitor.scale);
  const double w = monitor.work.width;
  const double h = monitor.work.height;
  CentredPlace place;
  // The work area is in physical pixels, the size in logical ones. For a work area of 1920 by 1040
  // and s of 2, the width is 960 * 0.9 = 864 and the height 468; multiplied back by s, they leave
  // margins of 96 and 52.
  place.width = std::min(w / s * kShare, kMaxWidth);
  place.height = std::min(h / s * kShare, kMaxHeight);
  place.x = monitor.work.x +
            static_cast<std::int32_t>(std::floor(std::max((w - s * place.width) / 2, 0.0)));
  place.y = monitor.work.y +
            static_cast<std::int32_t>(std::floor(std::max((h - s * place.height) / 2, 0.0)));
  return place;
}

boost::asio::awaitable<shell::Outcome> open_source_window(std::string title, shell::App app) {
  // Held across the whole open: a second call made meanwhile finds the finished window instead of
  // creating another with the same label.
  async::AsyncMutex::Guard guard = co_await open_lock().lock();
  if (auto open = app.get_window(kSourceLabel)) {
    open->set_title(std::move(title));
    open->unminimize();
    open->show();
    open->set_focus();
    co_return shell::Answer::null();
  }
  auto window = app.create_window(source_window_config(std::move(title)));
  if (!window) co_return std::unexpected(shell::error_sentence(window.error()));
  place(app, *window);
  window->show();
  window->set_focus();
  // Added only on creation, so reusing the window does not lead to repeated close events.
  window->on_window_event(source_window_close_notify);
  co_return shell::Answer::null();
}

void close_source_window_if_open(const shell::App& app) {
  if (auto window = app.get_window(kSourceLabel)) window->close();
}

// Answers null whether or not the window was open, and does not wait for it to go; the close is a
// request that can be prevented.
boost::asio::awaitable<shell::Outcome> close_source_window(shell::App app) {
  close_source_window_if_open(app);
  co_return shell::Answer::null();
}

}  // namespace tessary::source_window
