#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/backend.hpp"
#include "shell/headless/headless_page.hpp"

namespace tessary::shell::headless {

// A backend without native windows: each web view is a HeadlessPage that a test plays.
class HeadlessBackend final : public Backend {
 public:
  static constexpr std::string_view kAppOrigin = "http://tessary.localhost";

  HeadlessBackend();
  ~HeadlessBackend() override;

  // The page of the open web view `label`, or null.
  std::shared_ptr<HeadlessPage> page(std::string_view label) const;
  std::vector<std::string> labels() const;
  std::vector<InitScript> init_scripts() const;
  std::vector<std::string> uri_schemes() const;

  // The screen and the tray as a test plays them. `monitors` none makes the monitor queries
  // fail; `window_monitor` maps labels to indexes of `monitors`.
  void set_monitors(std::optional<std::vector<Monitor>> monitors,
                    std::optional<std::size_t> primary,
                    std::map<std::string, std::size_t, std::less<>> window_monitor);
  // None makes the query fail (the default).
  void set_cursor(std::optional<ScreenPoint> cursor);
  // While held, page loads start and never reach their finished stage (a document that never
  // finishes loading).
  void hold_page_loads(bool hold);
  // The X11 id that x11_window_id reports for `label` (none by default).
  void set_x11_window_id(std::string label, std::uint64_t id);
  // The editing commands run so far: the window's label and the command.
  std::vector<std::pair<std::string, PredefinedKind>> edit_commands() const;
  void tray_click(const TrayEvent& event);
  void tray_menu_select(std::string_view item_id);
  bool tray_created() const;
  std::optional<Bytes> tray_icon() const;
  // The overlay of `parent_label` (the first created), with its procedure, its visibility and
  // its last place.
  struct OverlayView {
    OverlayHandle handle = 0;
    OverlayProcedure procedure;
    bool visible = false;
    PhysicalRect rect{};
  };
  std::optional<OverlayView> overlay(std::string_view parent_label) const;

  void attach(std::weak_ptr<BackendHost> host) override;
  std::vector<std::string> app_origins() const override;
  void set_init_scripts(std::vector<InitScript> scripts) override;
  void set_uri_schemes(std::vector<std::string> schemes) override;
  void start() override {}
  void stop() override {}
  void create_window(const WindowConfig& config, std::string url) override;
  void destroy_window(std::string_view label) override;
  void update_window(std::string_view label, const WindowFlags& flags) override;
  void focus_window(std::string_view label) override;
  void navigate(std::string_view label, std::string url) override;
  // A new page of the same URL, as HeadlessPage::reload.
  std::expected<void, std::string> reload(std::string_view label) override;
  std::expected<void, std::string> print(std::string_view label) override;
  void print_to_pdf(std::string_view label, const PdfSettings& settings, PdfCallback done) override;
  std::expected<void, std::string> set_engine_visible(std::string_view label,
                                                      bool visible) override;
  void deliver_event(std::string_view label, std::string_view name,
                     std::string_view payload) override;
  bool deliver_channel(std::string_view label, std::uint64_t page_id, std::uint64_t channel,
                       Payload message) override;

  std::expected<void, std::string> set_window_position(std::string_view label,
                                                       const WindowPosition& position) override;
  std::expected<void, std::string> set_window_size(std::string_view label, double width,
                                                   double height) override;
  std::expected<void, std::string> set_window_min_size(std::string_view label, double width,
                                                       double height) override;
  std::expected<void, std::string> center_window(std::string_view label) override;
  std::expected<double, std::string> window_scale_factor(std::string_view label) override;
  std::expected<std::optional<Monitor>, std::string> window_monitor(
      std::string_view label) override;
  std::expected<std::vector<Monitor>, std::string> monitors() override;
  std::expected<std::optional<Monitor>, std::string> primary_monitor() override;
  std::expected<ScreenPoint, std::string> cursor_position() override;
  std::expected<void, std::string> create_tray(const TrayConfig& config) override;
  std::expected<void, std::string> edit_command(std::string_view label,
                                                PredefinedKind kind) override;
  std::optional<std::uint64_t> x11_window_id(std::string_view label) override;
  std::expected<std::uint64_t, std::string> native_handle(std::string_view label) override;
  std::expected<OverlayHandle, std::string> overlay_create(std::string_view parent_label,
                                                           OverlayProcedure procedure) override;
  void overlay_place(OverlayHandle overlay, const PhysicalRect& rect) override;
  void overlay_hide(OverlayHandle overlay) override;
  std::expected<std::int32_t, std::string> client_width(std::string_view label) override;
  std::uint32_t window_dpi(std::string_view label) override;

 private:
  std::shared_ptr<detail::Shared> shared_;
};

}  // namespace tessary::shell::headless
