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

}  // namespace tessary::shell
