#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/clock.hpp"
#include "shell/app.hpp"
#include "shell/command_result.hpp"

namespace tessary::menubar_window {

inline constexpr std::string_view kMenubarLabel = "menubar";
inline constexpr std::string_view kMenubarShownEvent = "tessary://menubar-shown";
inline constexpr std::string_view kMenubarHiddenEvent = "tessary://menubar-hidden";
inline constexpr std::string_view kCheckUpdatesEvent = "tray:check-updates";
// A tray click this soon after the window hid itself is the click that took the focus away.
inline constexpr std::chrono::milliseconds kClickGuard{150};

// The four items of the tray menu, registered once by tray_install.
struct TrayItems {
  std::shared_ptr<shell::MenuItem> open;
  std::shared_ptr<shell::MenuItem> update;
  std::shared_ptr<shell::MenuItem> quit;
  std::shared_ptr<shell::MenuItem> stop_computer_use;
};

// When the menu-bar window last hid itself or was hidden by its page.
class MenubarLastHidden {
 public:
  explicit MenubarLastHidden(async::Clock& clock = async::system_clock()) : clock_(&clock) {}

  void mark();
  // True when the last hide is less than the click guard ago.
  bool within_click_guard() const;

 private:
  async::Clock* clock_;
  mutable std::mutex mutex_;
  std::optional<async::Clock::SteadyTime> last_hidden_;
};

// What the tray reaches in other subsystems, each called only when set: the computer-use
// state's load (started right after TrayItems is registered) and its stop by the person.
struct TraySlots {
  std::function<void(const shell::App&)> computer_state_load;
  std::function<void(const shell::App&)> computer_stop_by_person;
};

// The application menu in "tr" (Turkish) or any other locale (English).
std::expected<shell::Menu, std::string> app_menu_build(const shell::App& app,
                                                       std::string_view locale);

// Builds the tray menu, registers TrayItems, installs the English application menu and creates
// the tray icon (no image on Linux). The shell's error ends it.
std::expected<void, std::string> tray_install(shell::App& app, TraySlots slots);

void tray_menu_event_handler(shell::App& app, std::string_view item_id, const TraySlots& slots);
void tray_icon_click_handler(shell::App& app, const shell::TrayEvent& event);
void menubar_window_event_handler(shell::App& app, shell::Window& window,
                                  const shell::WindowEvent& event);

// Enables or disables the tray's "stop-computer-use" item; nothing before the tray exists.
void tray_stop_set_enabled(const shell::App& app, bool enabled);

shell::Outcome desktop_set_locale(std::string locale, shell::App app);
shell::Outcome desktop_preferred_locales();
shell::Outcome hide_menubar_window(shell::App app);

}  // namespace tessary::menubar_window
