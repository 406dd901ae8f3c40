#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tessary::shell {

// An event as native listeners see it. The payload is a JSON text.
struct Event {
  std::string name{};
  std::string payload{};
  std::optional<std::string> target{};  // the window label of emit_to; none for emit
};

using EventListener = std::function<void(const Event&)>;
using ListenerId = std::uint64_t;

// What happened to a window, for the window-event hook.
struct WindowEvent {
  enum class Kind { kCloseRequested, kDestroyed, kFocused, kResized, kMoved, kScaleChanged };

  // Only meaningful for kCloseRequested: keeps the window open.
  void prevent_close() { close_prevented = true; }

  Kind kind = Kind::kCloseRequested;
  bool focused = false;  // kFocused
  double width = 0;      // kResized: the new inner size, logical pixels
  double height = 0;
  // kResized: the window system's minimized state, when the resize reports it.
  std::optional<bool> minimized = std::nullopt;
  // kResized: the window system's visibility, when the resize reports it (a window a person
  // brought back on screen is visible whatever the program last asked).
  std::optional<bool> visible = std::nullopt;
  double x = 0;  // kMoved: the new outer position, logical pixels
  double y = 0;
  double scale = 1;  // kScaleChanged: the window's new scale factor
  bool close_prevented = false;
};

// A page load in a web view, for the page-load hook.
struct PageLoadEvent {
  enum class Kind { kStarted, kFinished };
  Kind kind = Kind::kStarted;
  std::string url{};
};

// The exit code of a restart: an exit request with it passes even when the handler prevents it.
inline constexpr int kRestartExitCode = 2147483647;

// The application's life, for the run-event handler.
struct RunEvent {
  enum class Kind { kReady, kExitRequested, kExit };

  // Only meaningful for kExitRequested: the application keeps running.
  void prevent_exit() { exit_prevented = true; }

  Kind kind = Kind::kReady;
  std::optional<int> code = std::nullopt;  // kExitRequested: the code of App::exit, none when the
                                           // last window went away; kExit: the code run() returns
  bool exit_prevented = false;
};

}  // namespace tessary::shell
