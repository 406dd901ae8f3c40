#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "shell/app.hpp"
#include "shell/main_loop.hpp"

namespace tessary::window_visibility {

inline constexpr std::string_view kLogTarget = "app_lib::window_visibility";
inline constexpr std::string_view kShownEvent = "tessary://window-shown";
inline constexpr std::string_view kHiddenEvent = "tessary://window-hidden";

// Whether the main window is on screen, as last applied and announced. One per process: a
// managed state, or the process's own record when none is managed.
struct MainWindowVisibility {
  std::mutex mutex;  // held over a whole set_window_visibility call
  bool minimized = false;
  std::optional<bool> visible;  // none until the first change is applied
  // Hands a task to the main loop; false when it cannot. None: the application's main loop.
  std::function<bool(shell::MainLoop::Task)> post_to_main{};
};

// The decision of set_window_visibility on `record` (its lock held by the caller): the effective
// visibility to apply and announce, or none when nothing changes. `minimized` absent is an
// explicit show or hide, applied even when nothing changed.
std::optional<bool> visibility_change(MainWindowVisibility& record, std::optional<bool> minimized,
                                      bool visible);

// Records the main window's visibility and, when it changes, sets the main web view's engine
// visibility on the main loop and emits "tessary://window-shown" or "tessary://window-hidden"
// (payload null) to every window. Never fails; callers are serialised, in lock order.
void set_window_visibility(const shell::App& app, std::optional<bool> minimized, bool visible);

}  // namespace tessary::window_visibility
