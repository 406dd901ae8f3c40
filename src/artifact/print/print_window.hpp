#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "artifact/view_registry.hpp"
#include "base/async/clock.hpp"
#include "shell/app.hpp"

namespace tessary::artifact {

inline constexpr std::string_view kPrintLabelPrefix = "artifact-print-";
inline constexpr std::string_view kPrintOpenFailed = "could not open the print window: ";
inline constexpr std::string_view kPrintNotLoaded = "the document did not finish loading";
inline constexpr std::string_view kPrintWindowGone = "print window is gone";
// From the window's creation to its first finished load, then the pause before printing.
inline constexpr std::chrono::seconds kPrintLoadLimit{20};
inline constexpr std::chrono::milliseconds kPrintSettle{1500};

// A page size in points.
struct PrintPage {
  double width_pt = 612;
  double height_pt = 792;
};

// Finite sizes clamped to 72-14,400 points each; otherwise US Letter.
PrintPage print_page_normalise(PrintPage page);

// The print window's inner size in logical pixels: the page inside half-inch margins at 96 per
// inch, at least an inch each way.
struct PrintWindowSize {
  double width = 0;
  double height = 0;
};
PrintWindowSize print_window_size(const PrintPage& page);

// Holds a print window and its view: dropping it destroys the window (unless taken) and removes
// the view. Move-only.
class PrintWindowGuard {
 public:
  PrintWindowGuard(std::shared_ptr<ArtifactRegistry> registry, std::string view_id,
                   std::optional<shell::Window> window);
  PrintWindowGuard(PrintWindowGuard&& other) noexcept;
  PrintWindowGuard& operator=(PrintWindowGuard&&) = delete;
  ~PrintWindowGuard();

  const std::string& view_id() const { return view_id_; }
  const std::optional<shell::Window>& window() const { return window_; }
  // Takes charge of `window`.
  void hold(shell::Window window) { window_ = std::move(window); }
  // The window, which then outlives the guard.
  std::optional<shell::Window> take_window() { return std::exchange(window_, std::nullopt); }

 private:
  std::shared_ptr<ArtifactRegistry> registry_;
  std::string view_id_;
  std::optional<shell::Window> window_;
};

struct PrintWindowOptions {
  std::string html;
  std::string title;
  PrintWindowSize size;
  bool show = false;  // printing: visible and focused; PDF: hidden, unfocused, no taskbar entry
};

// Registers the HTML under a fresh id, opens a window on exactly its view address (no other
// navigation, no popups, no downloads) and waits for its first finished load (at most 20 s from
// the window's creation, on `clock`) and 1.5 s more.
boost::asio::awaitable<std::expected<PrintWindowGuard, std::string>> print_window_open(
    shell::App app, std::shared_ptr<ArtifactRegistry> registry, async::Clock& clock,
    std::string view_origin, PrintWindowOptions options);

}  // namespace tessary::artifact
