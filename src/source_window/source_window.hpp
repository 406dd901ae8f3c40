#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "shell/app.hpp"
#include "shell/command_result.hpp"

namespace tessary::source_window {

inline constexpr std::string_view kSourceLabel = "source";
inline constexpr std::string_view kSourceClosedEvent = "tessary://source-window-closed";

// A new source window: hidden, 920 x 1040 (at least 420 x 360), resizable, on "/?window=source".
shell::WindowConfig source_window_config(std::string title);

// The source window centred on a monitor's work area: 90 % of it in logical pixels, at most
// 920 x 1040, its outer corner at the physical point that halves the remainder (whole pixels).
// A scale factor that is not a positive number counts as 1.
struct CentredPlace {
  double width = 0;    // logical
  double height = 0;   // logical
  std::int32_t x = 0;  // physical
  std::int32_t y = 0;
};
CentredPlace source_window_centred(const shell::Monitor& monitor);

// Opens the source window with `title`, or brings the open one back with that title. One call at
// a time in the whole process. A new window goes maximized onto a monitor other than the main
// window's, else centred on the main window's monitor, else on the primary one.
boost::asio::awaitable<shell::Outcome> open_source_window(std::string title, shell::App app);

// Asks the source window, when there is one, to close. Any thread; never fails.
void close_source_window_if_open(const shell::App& app);

// The command: closes the source window and resolves with null.
boost::asio::awaitable<shell::Outcome> close_source_window(shell::App app);

}  // namespace tessary::source_window
