// The shell's desktop surfaces: menu items, the application menu, the tray, geometry, monitors
// and overlay windows.

#include <atomic>
#include <utility>

#include "base/log.hpp"
#include "shell/app.hpp"
#include "shell/app_core.hpp"
#include "shell/menu.hpp"
#include "shell/window.hpp"

namespace tessary::shell {
namespace {

constexpr std::string_view kLoopGone = "the event loop has finished";
constexpr std::string_view kWindowGone = "the window is gone";
constexpr std::string_view kLog = "tessary::shell";

}  // namespace

// ---- menus ----

MenuItem::MenuItem(std::weak_ptr<detail::AppCore> core, std::string id, std::string text,
                   bool enabled)
    : core_(std::move(core)), id_(std::move(id)), fields_(std::make_shared<Fields>()) {
  // The fields live behind a shared pointer so that a change still queued on the main loop can
  // outlast the item that asked for it.
  fields_->text = std::move(text);
  fields_->enabled = enabled;
}

// Fails once the main loop has finished, since later changes could no longer be applied. The item
// refers to the core weakly: the core keeps items in its menus, and a strong reference back would
// keep both alive for good.
std::expected<std::shared_ptr<MenuItem>, std::string> MenuItem::create(const App& app,
                                                                       std::string id,
                                                                       std::string text,
                                                                       bool enabled) {
  if (app.main_loop().is_finished()) return std::unexpected(std::string(kLoopGone));
  return std::make_shared<MenuItem>(std::weak_ptr<detail::AppCore>(app.core_), std::move(id),
                                    std::move(text), enabled);
}

// Returns a copy made under the lock, because a posted change may rewrite the text at the same
// time. A set_text still waiting in the queue is not visible yet.
std::string MenuItem::text() const {
  std::lock_guard lock(fields_->mutex);
  return fields_->text;
}

bool MenuItem::enabled() const {
  std::lock_guard lock(fields_->mutex);
  return fields_->enabled;
}

// Queues an edit of the fields for the main loop. Success means that the edit was accepted, not
// that it has run; a core that is gone or a loop that takes no more work is reported as an error.
std::expected<void, std::string> MenuItem::change(
    std::move_only_function<void(Fields&)> apply) const {
  std::shared_ptr<detail::AppCore> core = core_.lock();
  if (!core) return std::unexpected(std::string(kLoopGone));
  // The task keeps the fields alive but does not capture the core, which it receives as an
  // argument when it runs. A queued edit therefore does not prolong the core's life.
  auto task = [fields = fields_, apply = std::move(apply)](detail::AppCore& core) mutable {
    {
      // The inner block releases the mutex before the refreshes below. Code they reach may call
      // text() or enabled(), which take the same mutex and would otherwise deadlock.
      std::lock_guard lock(fields->mutex);
      apply(*fields);
    }
    // An item does not know which menu holds it, so both the tray and the application menu are
    // refreshed.
    core.tray_items_changed();
    core.app_menu_items_changed();
  };
  if (!core->post_work(std::move(task))) return std::unexpected(std::string(kLoopGone));
  return {};
}

std::expected<void, std::string> MenuItem::set_text(std::string text) const {
  return change(
      [text = std::move(text)](Fields& fields) mutable { fields.text = std::move(text); });
}

std::expected<void, std::string> MenuItem::set_enabled(bool enabled) const {
  return change([enabled](Fields& fields) { fields.enabled = enabled; });
}

// The switch has no default, so a compiler can warn when a new kind is not handled. The return
// after it serves only values outside the enumerators.
std::string_view predefined_kind_name(PredefinedKind kind) {
  switch (kind) {
    case PredefinedKind::kCloseWindow:
      return "close_window";
    case PredefinedKind::kQuit:
      return "quit";
    case PredefinedKind::kUndo:
      return "undo";
    case PredefinedKind::kRedo:
      return "redo";
    case PredefinedKind::kSeparator:
      return "separator";
    case PredefinedKind::kCut:
      return "cut";
    case PredefinedKind::kCopy:
      return "copy";
    case PredefinedKind::kPaste:
      return "paste";
    case PredefinedKind::kSelectAll:
      return "select_all";
    case PredefinedKind::kMinimize:
      return "minimize";
    case PredefinedKind::kMaximize:
      return "maximize";
    case PredefinedKind::kAbout:
      return "about";
  }
  return "separator";
}

Submenu submenu_with_generated_id(std::string title, bool enabled) {
  // One atomic counter for the whole process, so calls from several threads get different ids:
  // "submenu-1", then "submenu-2", and so on.
  static std::atomic<std::uint64_t> next{1};
  return Submenu{.id = "submenu-" + std::to_string(next.fetch_add(1)),
                 .title = std::move(title),
                 .enabled = enabled,
                 .entries = {}};
}

// Installs the menu through the menu service when there is one, otherwise through the backend, and
// returns the menu it replaces: none on the first call. The new menu is stored only after it was
// installed, so a failure leaves the stored one as it was.
std::expected<std::optional<Menu>, std::string> App::set_menu(Menu menu) const {
  auto installed = core_->app_menu_service() ? core_->app_menu_service()->set_menu(menu, core_)
                                             : core_->backend().set_app_menu(menu);
  if (!installed) {
    return std::unexpected(installed.error());
  }
  detail::DesktopParts& desktop = core_->desktop();
  // Taken only after the install, so the service or backend is never called with this mutex held.
  std::lock_guard lock(desktop.mutex);
  return std::exchange(desktop.menu, std::move(menu));
}

std::optional<Menu> App::menu() const {
  detail::DesktopParts& desktop = core_->desktop();
  std::lock_guard lock(desktop.mutex);
  return desktop.menu;
}

// ---- tray ----

std::expected<void, std::string> App::create_tray(TrayConfig config) const {
  detail::DesktopParts& desktop = core_->desktop();
  {
    std::lock_guard lock(desktop.mutex);
    // One tray per application: once `tray_created` is set, nothing here clears it.
    if (desktop.tray_created) return std::unexpected(std::string("the tray icon exists already"));
  }
  auto created = core_->tray_service() ? core_->tray_service()->create(config, core_)
                                       : core_->backend().create_tray(config);
  // Returning before anything is stored leaves `tray_created` false, so a caller may try again
  // after a failure.
  if (!created) return std::unexpected(created.error());
  std::lock_guard lock(desktop.mutex);
  desktop.tray_created = true;
  // The parts of `config` are moved out only now, because the creation above still needed them
  // whole.
  desktop.tray_menu = std::move(config.menu);
  if (config.on_menu) {
    // Held by shared pointer so that an event can copy the pointer under the lock and run the
    // handler without it. An empty handler is not stored, and events then find null.
    desktop.on_tray_menu = std::make_shared<const TrayMenuHandler>(std::move(config.on_menu));
  }
  if (config.on_event) {
    desktop.on_tray_event = std::make_shared<const TrayEventHandler>(std::move(config.on_event));
  }
  return {};
}

std::vector<std::shared_ptr<MenuItem>> App::tray_menu() const {
  detail::DesktopParts& desktop = core_->desktop();
  std::lock_guard lock(desktop.mutex);
  return desktop.tray_menu;
}

namespace detail {

// Passes the current items to the tray service after a change. Without a service, or before the
// tray exists, there is nothing to tell.
void AppCore::tray_items_changed() {
  if (!tray_service_) return;
  std::vector<std::shared_ptr<MenuItem>> items;
  {
    std::lock_guard lock(desktop_.mutex);
    if (!desktop_.tray_created) return;
    // Copies the list of pointers so that the service is called without the mutex; the items
    // themselves stay shared.
    items = desktop_.tray_menu;
  }
  tray_service_->items_changed(items);
}

// Shows the whole stored menu again through the service, since a changed item may sit at any depth
// of it. Nothing happens before the first set_menu.
void AppCore::app_menu_items_changed() {
  if (!app_menu_service_) return;
  std::optional<Menu> menu;
  {
    std::lock_guard lock(desktop_.mutex);
    menu = desktop_.menu;
  }
  if (!menu) return;
  // A failure can only be logged: this runs after the item's fields have changed, and
  // MenuItem::change has already answered its caller.
  if (auto shown = app_menu_service_->set_menu(*menu, weak_from_this()); !shown) {
    log::warn(kLog, "the application menu was not shown again: {}", shown.error());
  }
}

// Carries out a predefined menu entry on the main loop. Quit and about come first because they
// need no window. The other kinds act on the window named by `label`, or on the focused one when
// the label is empty.
void AppCore::predefined_menu_event(PredefinedKind kind, std::string_view label) {
  // The label is copied because the task may run after the text behind the view is gone.
  post([kind, label = std::string(label)](AppCore& core) {
    App app(core.shared_from_this());
    if (kind == PredefinedKind::kQuit) return app.exit(0);  // the quit guard decides
    if (kind == PredefinedKind::kAbout) {
      if (core.app_menu_service_) core.app_menu_service_->about();
      return;
    }
    std::shared_ptr<WindowRecord> record;
    if (!label.empty()) {
      record = core.find(label);
    } else {
      for (const std::shared_ptr<WindowRecord>& candidate : core.records()) {
        std::lock_guard lock(candidate->mutex);
        // The loop does not stop at a match, so if several records claim the focus, the last one
        // is used.
        if (candidate->alive && candidate->focused) record = candidate;
      }
    }
    if (!record) {
      log::info(kLog, "the application menu's {} has no window to act on",
                predefined_kind_name(kind));
      return;
    }
    Window window(core.shared_from_this(), record);
    switch (kind) {
      case PredefinedKind::kCloseWindow:
        return window.close();
      case PredefinedKind::kMinimize:
        return window.minimize();
      case PredefinedKind::kMaximize:  // toggles, as a window's own zoom button does
        return window.is_maximized() ? window.unmaximize() : window.maximize();
      case PredefinedKind::kUndo:
      case PredefinedKind::kRedo:
      case PredefinedKind::kCut:
      case PredefinedKind::kCopy:
      case PredefinedKind::kPaste:
      case PredefinedKind::kSelectAll:
        // Editing is done by the backend inside the window's page. A refusal is logged at debug
        // level only, as no caller waits for it.
        if (auto done = core.backend_->edit_command(record->label, kind); !done) {
          log::debug(kLog, "{} in {} did not run: {}", predefined_kind_name(kind), record->label,
                     done.error());
        }
        return;
      // What remains here is the separator, which does nothing; quit and about returned earlier.
      default:
        return;
    }
  });
}

// Delivers a tray event to the application's handler on the main loop. The event is captured by
// value, so the caller's object need not outlive this call, and an event without a handler is
// dropped.
void AppCore::tray_event(const TrayEvent& event) {
  post([event](AppCore& core) {
    std::shared_ptr<const TrayEventHandler> handler;
    {
      std::lock_guard lock(core.desktop_.mutex);
      // Only the pointer is copied under the lock. The handler runs after its release, so it can
      // call App::tray_menu, which locks the same mutex.
      handler = core.desktop_.on_tray_event;
    }
    App app(core.shared_from_this());
    if (handler) (*handler)(app, event);
  });
}

// Works like tray_event for a chosen menu item, with the id copied into the task. The handler is
// looked up when the task runs, not when the event is posted.
void AppCore::tray_menu_event(std::string_view item_id) {
  post([id = std::string(item_id)](AppCore& core) {
    std::shared_ptr<const TrayMenuHandler> handler;
    {
      std::lock_guard lock(core.desktop_.mutex);
      handler = core.desktop_.on_tray_menu;
    }
    App app(core.shared_from_this());
    if (handler) (*handler)(app, id);
  });
}

}  // namespace detail

// ---- monitors and overlays ----

std::expected<std::vector<Monitor>, std::string> App::monitors() const {
  return core_->backend().monitors();
}

std::expected<std::optional<Monitor>, std::string> App::primary_monitor() const {
  return core_->backend().primary_monitor();
}

std::expected<ScreenPoint, std::string> App::cursor_position() const {
  return core_->backend().cursor_position();
}

std::expected<OverlayHandle, std::string> App::overlay_create(const Window& parent,
                                                              OverlayProcedure procedure) const {
  // Only creation checks the parent. Placing and hiding go by the overlay's handle and do not ask
  // whether the window is alive.
  if (!parent.is_alive()) return std::unexpected(std::string(kWindowGone));
  return core_->backend().overlay_create(parent.label(), std::move(procedure));
}

void App::overlay_place(OverlayHandle overlay, const PhysicalRect& rect) const {
  core_->backend().overlay_place(overlay, rect);
}

void App::overlay_hide(OverlayHandle overlay) const { core_->backend().overlay_hide(overlay); }

// ---- window geometry ----

namespace {

// Runs `call` only for a live window and otherwise returns the common error. The return type is
// that of `call`, which must therefore be an expected whose error can be made from a string.
template <typename Call>
auto if_alive(const Window& window, Call call) -> decltype(call()) {
  if (!window.is_alive()) return std::unexpected(std::string(kWindowGone));
  return call();
}

}  // namespace

// Passes the point on unchanged with its unit marked as logical; set_outer_position differs only
// in marking it physical. Mixing the two up misplaces the window wherever the scale factor is not
// 1.
std::expected<void, std::string> Window::set_position(ScreenPoint logical) const {
  return if_alive(*this, [&] {
    return core_->backend().set_window_position(
        label(), {logical.x, logical.y, WindowPosition::Unit::kLogical});
  });
}

std::expected<void, std::string> Window::set_outer_position(ScreenPoint physical) const {
  return if_alive(*this, [&] {
    return core_->backend().set_window_position(
        label(), {physical.x, physical.y, WindowPosition::Unit::kPhysical});
  });
}

std::expected<void, std::string> Window::set_size(double width, double height) const {
  return if_alive(*this, [&] { return core_->backend().set_window_size(label(), width, height); });
}

std::expected<void, std::string> Window::set_min_size(double width, double height) const {
  return if_alive(*this,
                  [&] { return core_->backend().set_window_min_size(label(), width, height); });
}

std::expected<void, std::string> Window::center() const {
  return if_alive(*this, [&] { return core_->backend().center_window(label()); });
}

std::expected<double, std::string> Window::scale_factor() const {
  return if_alive(*this, [&] { return core_->backend().window_scale_factor(label()); });
}

std::expected<std::optional<Monitor>, std::string> Window::current_monitor() const {
  return if_alive(*this, [&] { return core_->backend().window_monitor(label()); });
}

std::expected<std::uint64_t, std::string> Window::native_handle() const {
  return if_alive(*this, [&] { return core_->backend().native_handle(label()); });
}

std::optional<std::uint64_t> Window::x11_window_id() const {
  // Tested by hand because if_alive returns an error text, which this optional cannot carry.
  if (!is_alive()) return std::nullopt;
  return core_->backend().x11_window_id(label());
}

std::expected<std::int32_t, std::string> Window::client_width() const {
  return if_alive(*this, [&] { return core_->backend().client_width(label()); });
}

// A window that is gone yields 0, so a caller must check the value before dividing by it.
std::uint32_t Window::dpi() const { return is_alive() ? core_->backend().window_dpi(label()) : 0; }

void Window::on_window_event(WindowEventListener listener) const {
  auto shared = std::make_shared<const WindowEventListener>(std::move(listener));
  std::lock_guard lock(record_->mutex);
  // The test and the insertion share one lock, so no listener is added once `alive` has been
  // cleared under it. For a dead window the listener is dropped without an error.
  if (record_->alive) record_->event_listeners.push_back(std::move(shared));
}

}  // namespace tessary::shell
