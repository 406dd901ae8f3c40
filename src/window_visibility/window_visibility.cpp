/*
 * Turns window reports and explicit shows or hides into one recorded visibility, then tells the
 * main web view's engine and the pages about it. The decision works on the record alone. Its lock
 * is held from there through the emit, so events leave in the order the changes were recorded.
 */
#include "window_visibility/window_visibility.hpp"

#include <memory>
#include <string>
#include <utility>

#include "base/log.hpp"

namespace tessary::window_visibility {
namespace {

constexpr std::string_view kMainLabel = "main";

std::shared_ptr<MainWindowVisibility> record_of(const shell::App& app) {
  if (auto managed = app.state<MainWindowVisibility>()) return managed;
  static const auto process_record = std::make_shared<MainWindowVisibility>();
  return process_record;
}

}  // namespace

std::optional<bool> visibility_change(MainWindowVisibility& record, std::optional<bool> minimized,
                                      bool visible) {
  if (!minimized) {
    record.visible = visible;
    if (visible) record.minimized = false;
    return visible;
  }
  // Plain resizes end here: they repeat the minimized state already recorded, whatever visible
  // says.
  if (*minimized == record.minimized) return std::nullopt;
  record.minimized = *minimized;
  const bool effective = !*minimized && visible;
  if (record.visible == effective) return std::nullopt;
  record.visible = effective;
  return effective;
}

void set_window_visibility(const shell::App& app, std::optional<bool> minimized, bool visible) {
  const std::shared_ptr<MainWindowVisibility> record = record_of(app);
  std::lock_guard lock(record->mutex);
  const std::optional<bool> effective = visibility_change(*record, minimized, visible);
  if (!effective) return;
  if (std::optional<shell::Webview> webview = app.get_webview(kMainLabel)) {
    // The task owns copies because it may run after this call has returned and the record has
    // moved on.
    shell::MainLoop::Task task = [webview = *webview, value = *effective] {
      if (auto done = webview.set_engine_visible(value); !done) {
        log::warn(kLogTarget, "window visibility: SetIsVisible({}) failed: {}", value,
                  done.error());
      }
    };
    const bool posted = record->post_to_main ? record->post_to_main(std::move(task))
                                             : app.main_loop().try_post(std::move(task));
    if (!posted) {
      log::warn(kLogTarget, "window visibility: with_webview failed: {}",
                "the event loop has finished");
    }
  }
  // Reached even when posting failed or there is no main web view; pages still learn of the
  // change.
  app.emit(*effective ? kShownEvent : kHiddenEvent, "null");
}

}  // namespace tessary::window_visibility
