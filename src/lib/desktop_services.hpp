#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "platform/clipboard.hpp"
#include "platform/dialogs.hpp"
#include "platform/global_shortcuts.hpp"
#include "platform/notifications.hpp"
#include "platform/opener.hpp"
#include "platform/power.hpp"
#include "platform/tray_icon.hpp"
#include "shell/app.hpp"
#include "shell/tray.hpp"

namespace tessary::platform {
class RegistrarAppMenu;
}  // namespace tessary::platform

namespace tessary::lib {

// The services of the desktop session that the program uses, each none when the session does
// not offer it (the caller then keeps its headless stand-in).
struct DesktopServices {
  std::shared_ptr<platform::Dialogs> dialogs;
  std::shared_ptr<platform::Opener> opener;
  std::shared_ptr<platform::Notifications> notifications;
  std::shared_ptr<platform::PowerPort> power;
  std::shared_ptr<shell::TrayService> tray;
  std::shared_ptr<platform::ClipboardPort> clipboard;
  std::shared_ptr<platform::GlobalShortcuts> shortcuts;
  std::shared_ptr<shell::AppMenuService> app_menu;
};

// Looks at what the session offers, on the session bus (the portal's file dialogs, the
// notification service, the file manager's service, a tray) and on the system bus (logind), and
// builds the services found; each choice and each absence is logged. `parent` names the window
// a dialog belongs to ("x11:<hex>", empty for none).
DesktopServices desktop_services_detect(std::string app_name,
                                        std::function<std::string()> parent = {});

// The desktop's accessibility bus (AT-SPI) when assistive technologies are on: the address
// org.a11y.Bus gives once its org.a11y.Status IsEnabled holds; empty otherwise. The browser is
// kept off the session bus, so it learns this from us (read once, as the browser itself does).
std::string desktop_accessibility_bus();

// The window a desktop dialog of `app` belongs to, as the portal names it ("x11:<hex id>"): the
// focused window, else the main one; empty when that window has no X11 id.
std::string dialog_parent(const shell::App& app);

// The shell's tray drawn by a desktop tray icon: the shell's menu items as its entries, its
// clicks as the shell's tray events (primary: left click, secondary: middle, context menu: right).
class DesktopTray final : public shell::TrayService {
 public:
  explicit DesktopTray(std::shared_ptr<platform::TrayIcon> icon, std::string title)
      : icon_(std::move(icon)), title_(std::move(title)) {}

  std::expected<void, std::string> create(const shell::TrayConfig& config,
                                          std::weak_ptr<shell::DesktopHost> host) override;
  void items_changed(const std::vector<std::shared_ptr<shell::MenuItem>>& items) override;

 private:
  std::shared_ptr<platform::TrayIcon> icon_;
  std::string title_;
};

// The shell's application menu shown by the desktop's menu bar (through its menu registrar):
// the submenus and their items as a dbusmenu tree, served and registered for each window by its
// X11 id, a predefined item acting on the window whose menu it is, and the about box as an
// information message of `dialogs`.
class DesktopAppMenu final : public shell::AppMenuService {
 public:
  DesktopAppMenu(std::shared_ptr<platform::RegistrarAppMenu> registrar,
                 std::shared_ptr<platform::Dialogs> dialogs, std::string about_title,
                 std::string about_text);

  std::expected<void, std::string> set_menu(const shell::Menu& menu,
                                            std::weak_ptr<shell::DesktopHost> host) override;
  void window_shown(std::string_view label, std::uint64_t x11_id) override;
  void window_gone(std::string_view label) override;
  void about() override;

 private:
  // What a chosen item does: a predefined kind, or the id of one of the program's own items.
  using Action = std::variant<shell::PredefinedKind, std::string>;
  struct Shared {
    std::mutex mutex;             // guards the members below
    std::vector<Action> by_node;  // indexed by the node ids handed to the menu
    std::map<std::string, std::uint32_t, std::less<>> windows;  // label: X11 id
  };

  std::shared_ptr<platform::RegistrarAppMenu> registrar_;
  std::shared_ptr<platform::Dialogs> dialogs_;
  std::string about_title_;
  std::string about_text_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tessary::lib
