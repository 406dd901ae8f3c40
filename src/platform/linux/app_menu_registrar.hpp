#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/dbus_menu.hpp"
#include "platform/linux/desktop_bus.hpp"

namespace tessary::platform {

// The application menu on a desktop that shows it in a bar of its own: each of the program's
// windows gets the menu as a dbusmenu object of its own (/AppMenu/<X11 id in hex>), so that a
// click names its window, and is registered under it with com.canonical.AppMenu.Registrar (again
// whenever a registrar starts). Where an X server is at hand the window also carries
// _KDE_NET_WM_APPMENU_SERVICE_NAME and _KDE_NET_WM_APPMENU_OBJECT_PATH, which the KDE desktop
// reads in place of the registrar.
class RegistrarAppMenu {
 public:
  static constexpr std::string_view kRegistrar = "com.canonical.AppMenu.Registrar";

  // `display` names the X server of the windows (DISPLAY when empty; none when that is unset).
  explicit RegistrarAppMenu(std::shared_ptr<bus::DesktopBus> bus, std::string display = {},
                            std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  ~RegistrarAppMenu();
  RegistrarAppMenu(const RegistrarAppMenu&) = delete;
  RegistrarAppMenu& operator=(const RegistrarAppMenu&) = delete;

  // Hears the window and the id of a chosen item, on the bus thread.
  using Chosen = std::function<void(std::uint32_t x11_id, const std::string& id)>;

  // Shows `items` as the menu of every window, now and later, replacing the ones shown before.
  void set_menu(std::vector<DbusMenuNode> items, Chosen chosen);
  // Serves the window's menu and registers it (once), or unregisters it and ends its menu.
  // Not on the bus thread.
  std::expected<void, std::string> add_window(std::uint32_t x11_id);
  void remove_window(std::uint32_t x11_id);

  // The path of the window's menu.
  static std::string menu_path(std::uint32_t x11_id);

 private:
  struct Windows;

  std::shared_ptr<bus::DesktopBus> bus_;
  std::shared_ptr<Windows> windows_;  // also what the bus thread's handlers reach
  bus::Subscription watch_;
};

}  // namespace tessary::platform
