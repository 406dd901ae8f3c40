#pragma once

// What a backend offers beyond windows and web views: geometry, monitors, the application menu,
// the tray icon and overlay child windows. Every call has a default, a failure or a no-op, so a
// backend offers only what its window system has.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/menu.hpp"
#include "shell/monitor.hpp"
#include "shell/overlay.hpp"
#include "shell/tray.hpp"

namespace tessary::shell {

class DesktopBackend {
 public:
  virtual ~DesktopBackend() = default;

  virtual std::expected<void, std::string> set_window_position(std::string_view label,
                                                               const WindowPosition& position) {
    (void)label;
    (void)position;
    return unsupported("move a window");
  }
  // The inner size, logical pixels.
  virtual std::expected<void, std::string> set_window_size(std::string_view label, double width,
                                                           double height) {
    (void)label;
    (void)width;
    (void)height;
    return unsupported("resize a window");
  }
  virtual std::expected<void, std::string> set_window_min_size(std::string_view label, double width,
                                                               double height) {
    (void)label;
    (void)width;
    (void)height;
    return unsupported("limit a window's size");
  }
  // Centres the window on its monitor.
  virtual std::expected<void, std::string> center_window(std::string_view label) {
    (void)label;
    return unsupported("centre a window");
  }
  virtual std::expected<double, std::string> window_scale_factor(std::string_view label) {
    (void)label;
    return std::unexpected(unsupported_text("read a window's scale factor"));
  }
  // The monitor that holds most of the window; none when it is on none.
  virtual std::expected<std::optional<Monitor>, std::string> window_monitor(
      std::string_view label) {
    (void)label;
    return std::unexpected(unsupported_text("find a window's monitor"));
  }
  // In the window system's enumeration order.
  virtual std::expected<std::vector<Monitor>, std::string> monitors() {
    return std::unexpected(unsupported_text("list the monitors"));
  }
  virtual std::expected<std::optional<Monitor>, std::string> primary_monitor() {
    return std::unexpected(unsupported_text("find the primary monitor"));
  }
  // Physical screen pixels.
  virtual std::expected<ScreenPoint, std::string> cursor_position() {
    return std::unexpected(unsupported_text("read the pointer's position"));
  }

  // A backend without an application menu or a tray accepts them and shows nothing.
  virtual std::expected<void, std::string> set_app_menu(const Menu& menu) {
    (void)menu;
    return {};
  }
  // The engine's editing command of `kind` (undo, redo, cut, copy, paste, select_all) in
  // `label`'s page, as if its keyboard shortcut was pressed.
  virtual std::expected<void, std::string> edit_command(std::string_view label,
                                                        PredefinedKind kind) {
    (void)label;
    (void)kind;
    return unsupported("run an editing command");
  }
  virtual std::expected<void, std::string> create_tray(const TrayConfig& config) {
    (void)config;
    return {};
  }

  // The window system's handle of `label`'s native window.
  virtual std::expected<std::uint64_t, std::string> native_handle(std::string_view label) {
    (void)label;
    return std::unexpected(unsupported_text("give a native window handle"));
  }
  // The X11 id of `label`'s window (what the desktop's services take as a parent window); none
  // when it has none or it cannot be found.
  virtual std::optional<std::uint64_t> x11_window_id(std::string_view label) {
    (void)label;
    return std::nullopt;
  }
  // A hidden child window of `parent_label` whose messages go to `procedure` on the main loop.
  virtual std::expected<OverlayHandle, std::string> overlay_create(std::string_view parent_label,
                                                                   OverlayProcedure procedure) {
    (void)parent_label;
    (void)procedure;
    return std::unexpected(unsupported_text("create an overlay window"));
  }
  // Shows the overlay at `rect` (physical pixels of the parent's client area), above its
  // siblings and without activating it.
  virtual void overlay_place(OverlayHandle overlay, const PhysicalRect& rect) {
    (void)overlay;
    (void)rect;
  }
  virtual void overlay_hide(OverlayHandle overlay) { (void)overlay; }
  // The width of the client area of `label`'s window, physical pixels.
  virtual std::expected<std::int32_t, std::string> client_width(std::string_view label) {
    (void)label;
    return std::unexpected(unsupported_text("measure a window's client area"));
  }
  // The dots per inch of `label`'s window; 0 when unknown.
  virtual std::uint32_t window_dpi(std::string_view label) {
    (void)label;
    return 0;
  }

 protected:
  static std::string unsupported_text(std::string_view what) {
    return "this backend cannot " + std::string(what);
  }
  static std::expected<void, std::string> unsupported(std::string_view what) {
    return std::unexpected(unsupported_text(what));
  }
};

// What the window system reports of the tray, as the shell hears it from a backend. Any thread.
class DesktopHost {
 public:
  virtual ~DesktopHost() = default;
  virtual void tray_event(const TrayEvent& event) { (void)event; }
  virtual void tray_menu_event(std::string_view item_id) { (void)item_id; }
  // A predefined item of the application menu of `label`'s window was chosen (empty when the
  // window is not known: then it acts on the focused one).
  virtual void predefined_menu_event(PredefinedKind kind, std::string_view label) {
    (void)kind;
    (void)label;
  }
};

}  // namespace tessary::shell
