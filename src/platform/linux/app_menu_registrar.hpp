#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/dbus_menu.hpp"
#include "platform/linux/desktop_bus.hpp"

namespace tessary::platform {

// The application menu on a desktop that shows it in a bar of its own: the menu is a dbusmenu
// object (/AppMenu) and each of the program's windows is registered under it with
// com.canonical.AppMenu.Registrar (again whenever a registrar starts). Where an X server is at
// hand the window also carries _KDE_NET_WM_APPMENU_SERVICE_NAME and
// _KDE_NET_WM_APPMENU_OBJECT_PATH, which the KDE desktop reads in place of the registrar.
class RegistrarAppMenu {
 public:
  static constexpr std::string_view kRegistrar = "com.canonical.AppMenu.Registrar";

  // `display` names the X server of the windows (DISPLAY when empty; none when that is unset).
  explicit RegistrarAppMenu(std::shared_ptr<bus::DesktopBus> bus, std::string display = {},
                            std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  ~RegistrarAppMenu();
  RegistrarAppMenu(const RegistrarAppMenu&) = delete;
  RegistrarAppMenu& operator=(const RegistrarAppMenu&) = delete;

  // Shows `items` as the menu of every registered window, replacing the ones shown before.
  std::expected<void, std::string> set_menu(std::vector<DbusMenuNode> items,
                                            DbusMenu::Chosen chosen);
  // Registers (once) or unregisters the window with X11 id `x11_id`.
  void add_window(std::uint32_t x11_id);
  void remove_window(std::uint32_t x11_id);

  const std::string& menu_path() const { return menu_.path(); }

 private:
  struct Windows;

  std::shared_ptr<bus::DesktopBus> bus_;
  std::string display_;
  std::chrono::milliseconds limit_;
  DbusMenu menu_;
  std::shared_ptr<Windows> windows_;
  bus::Subscription watch_;
};

}  // namespace tessary::platform
