#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessary::shell {

class App;
class DesktopHost;

namespace detail {
class AppCore;
}  // namespace detail

// A menu item of the program's own: an id, a text and an enabled state. Shared by handle; the
// changes requested from any thread are carried out on the main loop.
class MenuItem {
 public:
  // Fails when the application's event loop has finished.
  static std::expected<std::shared_ptr<MenuItem>, std::string> create(const App& app,
                                                                      std::string id,
                                                                      std::string text,
                                                                      bool enabled);

  const std::string& id() const { return id_; }
  std::string text() const;
  bool enabled() const;

  // Queued for the main loop (run at once there); fail when the event loop has finished.
  std::expected<void, std::string> set_text(std::string text) const;
  std::expected<void, std::string> set_enabled(bool enabled) const;

  MenuItem(std::weak_ptr<detail::AppCore> core, std::string id, std::string text, bool enabled);

 private:
  struct Fields {
    std::mutex mutex;
    std::string text;
    bool enabled = true;
  };
  std::expected<void, std::string> change(std::move_only_function<void(Fields&)> apply) const;

  const std::weak_ptr<detail::AppCore> core_;
  const std::string id_;
  const std::shared_ptr<Fields> fields_;
};

// The items whose action the shell and the operating system perform; the program gives the text.
enum class PredefinedKind {
  kCloseWindow,
  kQuit,
  kUndo,
  kRedo,
  kSeparator,
  kCut,
  kCopy,
  kPaste,
  kSelectAll,
  kMinimize,
  kMaximize,
  kAbout,
};

// "close_window", "select_all", ...
std::string_view predefined_kind_name(PredefinedKind kind);

struct PredefinedItem {
  PredefinedKind kind = PredefinedKind::kSeparator;
  std::string text{};  // empty for a separator
};

using MenuEntry = std::variant<PredefinedItem, std::shared_ptr<MenuItem>>;

// The ids the shell reserves for the window menu and the help menu.
inline constexpr std::string_view kWindowSubmenuId = "__tessary_window_menu";
inline constexpr std::string_view kHelpSubmenuId = "__tessary_help_menu";

struct Submenu {
  std::string id{};
  std::string title{};
  bool enabled = true;
  std::vector<MenuEntry> entries{};
};

// A submenu with an id the shell makes up ("submenu-<n>").
Submenu submenu_with_generated_id(std::string title, bool enabled = true);

// The application menu: its submenus in order.
struct Menu {
  std::vector<Submenu> submenus{};
};

// An application menu that a service of the desktop shows in place of the backend's window
// system. Chosen items go to `host` from any thread: the program's own as tray_menu_event (the
// shell's one menu path), the predefined ones as predefined_menu_event. All calls come on the
// main loop.
class AppMenuService {
 public:
  virtual ~AppMenuService() = default;
  // Shows `menu`, replacing the one shown before; called again when an item's text or state
  // changed.
  virtual std::expected<void, std::string> set_menu(const Menu& menu,
                                                    std::weak_ptr<DesktopHost> host) = 0;
  // `label`'s window has the X11 id `x11_id` (told after each page load); it went away.
  virtual void window_shown(std::string_view label, std::uint64_t x11_id) = 0;
  virtual void window_gone(std::string_view label) = 0;
  // The about box of the predefined "about" item.
  virtual void about() = 0;
};

}  // namespace tessary::shell
