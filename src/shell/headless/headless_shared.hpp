#pragma once

// State the headless backend shares with its pages. Internal to the headless backend.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/backend.hpp"

namespace tessary::shell::headless {

class HeadlessPage;

namespace detail {

struct Shared {
  std::mutex mutex;  // guards everything below; never held while calling the host or a page
  std::weak_ptr<BackendHost> host;
  std::vector<InitScript> scripts;
  std::vector<std::string> schemes;
  std::map<std::string, std::shared_ptr<HeadlessPage>, std::less<>> pages;
  std::string focused;      // label of the focused window, empty for none
  bool hold_loads = false;  // loads start and never finish

  // The screen as a test set it up: none fails the query.
  std::optional<std::vector<Monitor>> monitors = std::vector<Monitor>{};
  std::optional<std::size_t> primary;                              // an index into monitors
  std::map<std::string, std::size_t, std::less<>> window_monitor;  // label -> index
  std::optional<ScreenPoint> cursor;
  std::map<std::string, std::uint64_t, std::less<>> x11_ids;          // label -> X11 id
  std::vector<std::pair<std::string, PredefinedKind>> edit_commands;  // in the order run
  bool tray_created = false;
  std::optional<Bytes> tray_icon;
  struct Overlay {
    std::string parent;
    OverlayProcedure procedure;
    bool visible = false;
    PhysicalRect rect{};
  };
  std::map<OverlayHandle, Overlay> overlays;
  OverlayHandle next_overlay = 1;
};

}  // namespace detail
}  // namespace tessary::shell::headless
