/*
 * Gives each window a menu object on the bus and tells the menu registrar and the X server where
 * it is. A window's menu is served first, then stored in the shared table, then announced, so
 * whoever hears of it can already fetch it. Callers' threads and the bus thread's handlers share
 * that table under its mutex; the handlers hold it weakly and do nothing once it is gone.
 */
#include "platform/linux/app_menu_registrar.hpp"

#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/core.h>

#include "base/log.hpp"
#include "platform/linux/x11_errors.hpp"

// Last: the X11 headers define short macros (None, Status, True).
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tessary::platform {
namespace {

constexpr std::string_view kTarget = "tessary::app_menu";
constexpr std::string_view kMenuPath = "/AppMenu";
constexpr std::string_view kRegistrarPath = "/com/canonical/AppMenu/Registrar";

// Marks window `x11_id` with where its menu is served, on a connection of its own to
// `display_name` (DISPLAY when empty); nothing without an X server. A window that is gone
// already costs an ignored error.
void x11_mark(const std::string& display_name, std::uint32_t x11_id, const std::string& service,
              const std::string& path) {
  const char* name = display_name.empty() ? std::getenv("DISPLAY") : display_name.c_str();
  if (name == nullptr || *name == '\0') return;
  // Comes before any request because Xlib's default error handler exits the process, and a window
  // closed in the meantime causes such an error.
  x11_errors_install();
  Display* display = ::XOpenDisplay(name);
  if (display == nullptr) return;
  const Atom utf8 = ::XInternAtom(display, "UTF8_STRING", False);
  // Format 8 makes the length a count of bytes; no terminating zero is stored. The changes are
  // only queued, and the XSync below waits until the server has handled them.
  auto set = [&](const char* property, const std::string& value) {
    ::XChangeProperty(display, x11_id, ::XInternAtom(display, property, False), utf8, 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(value.data()),
                      static_cast<int>(value.size()));
  };
  set("_KDE_NET_WM_APPMENU_SERVICE_NAME", service);
  set("_KDE_NET_WM_APPMENU_OBJECT_PATH", path);
  ::XSync(display, False);
  ::XCloseDisplay(display);
}

// Does not wait for the answer: a failed call is logged when its reply arrives, so adding a window
// succeeds on a desktop that has no registrar.
void registrar_call(bus::DesktopBus& bus, std::string member, std::vector<bus::Value> args,
                    std::chrono::milliseconds limit, std::uint32_t x11_id) {
  bus.call_async({std::string(RegistrarAppMenu::kRegistrar), std::string(kRegistrarPath),
                  std::string(RegistrarAppMenu::kRegistrar), member},
                 std::move(args), limit, [member, x11_id](bus::Reply reply) {
                   if (!reply) {
                     log::warn(kTarget, "the menu registrar did not take {} of window {:#x}: {}",
                               member, x11_id, reply.error().text());
                   }
                 });
}

}  // namespace

struct RegistrarAppMenu::Windows {
  Windows(std::string display, std::chrono::milliseconds limit)
      : display(std::move(display)), limit(limit) {}

  const std::string display;
  const std::chrono::milliseconds limit;
  std::mutex mutex;  // guards the members below
  // Kept so that a window added later starts with the current menu.
  std::vector<DbusMenuNode> items;
  Chosen chosen;
  // Keyed by X11 window id; a menu enters only after it has been served.
  std::map<std::uint32_t, std::unique_ptr<DbusMenu>> menus;
};

RegistrarAppMenu::RegistrarAppMenu(std::shared_ptr<bus::DesktopBus> bus, std::string display,
                                   std::chrono::milliseconds limit)
    : bus_(std::move(bus)), windows_(std::make_shared<Windows>(std::move(display), limit)) {
  // A registrar that starts (or restarts) later is told of every window again.
  const std::weak_ptr<bus::DesktopBus> weak_bus = bus_;
  // Weak because the handler is handed to the bus: a strong pointer back to the bus could keep
  // both alive in a cycle.
  const std::weak_ptr<Windows> weak_windows = windows_;
  auto watch = bus_->on_signal(
      "", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      [weak_bus, weak_windows](const bus::Signal& signal) {
        // The arguments are the name, its old owner and its new owner. An empty new owner means
        // the registrar has left, so there is nobody to tell.
        if (signal.args.size() != 3 || signal.args[0].str() != kRegistrar ||
            signal.args[2].str().empty()) {
          return;
        }
        auto bus = weak_bus.lock();
        auto windows = weak_windows.lock();
        if (!bus || !windows) return;
        std::vector<std::uint32_t> ids;
        {
          const std::lock_guard lock(windows->mutex);
          for (const auto& [id, menu] : windows->menus) ids.push_back(id);
        }
        for (const std::uint32_t id : ids) {
          registrar_call(*bus, "RegisterWindow", {bus::u32(id), bus::object_path(menu_path(id))},
                         windows->limit, id);
        }
      },
      limit);
  if (watch) {
    watch_ = std::move(*watch);
  } else {
    log::warn(kTarget, "a menu registrar that starts later will not see the windows: {}",
              watch.error());
  }
}

RegistrarAppMenu::~RegistrarAppMenu() {
  // The watch ends first, so that the menus are not announced again while they go. They are moved
  // out under the lock but destroyed after it is released, since the bus thread's handlers take
  // the same mutex.
  watch_.reset();
  std::map<std::uint32_t, std::unique_ptr<DbusMenu>> menus;
  {
    const std::lock_guard lock(windows_->mutex);
    menus.swap(windows_->menus);
  }
}

// Window 44040199 (0x2a00007) gets "/AppMenu/2a00007".
std::string RegistrarAppMenu::menu_path(std::uint32_t x11_id) {
  return fmt::format("{}/{:x}", kMenuPath, x11_id);
}

void RegistrarAppMenu::set_menu(std::vector<DbusMenuNode> items, Chosen chosen) {
  const std::lock_guard lock(windows_->mutex);
  windows_->items = std::move(items);
  windows_->chosen = std::move(chosen);
  // Only the items need passing on: each window's click handler looks up `chosen` at the moment of
  // the click.
  for (auto& [id, menu] : windows_->menus) menu->update(windows_->items);
}

// A window already in the table counts as success and is not registered twice. When serving fails,
// nothing is stored or announced.
std::expected<void, std::string> RegistrarAppMenu::add_window(std::uint32_t x11_id) {
  auto menu = std::make_unique<DbusMenu>(bus_, menu_path(x11_id));
  std::vector<DbusMenuNode> items;
  {
    const std::lock_guard lock(windows_->mutex);
    if (windows_->menus.contains(x11_id)) return {};
    items = windows_->items;
  }
  const std::weak_ptr<Windows> weak = windows_;
  auto chosen = [weak, x11_id](const std::string& id) {
    // Copied under the lock and called after it, so a handler that reaches back into this object
    // does not meet a mutex its own thread holds.
    Chosen handler;
    if (auto windows = weak.lock()) {
      const std::lock_guard lock(windows->mutex);
      handler = windows->chosen;
    }
    if (handler) handler(x11_id, id);
  };
  // Served outside the lock: serving waits for the bus thread, whose handlers take it.
  if (auto served = menu->serve(std::move(items), std::move(chosen)); !served) return served;
  {
    const std::lock_guard lock(windows_->mutex);
    // try_emplace leaves `menu` unmoved when the id is taken, so the spare one is still owned by
    // the outer scope.
    auto [it, added] = windows_->menus.try_emplace(x11_id, std::move(menu));
    if (!added) return {};  // added meanwhile by another thread; this menu ends unlocked
    it->second->update(windows_->items);  // a menu set while this one was being served
  }
  registrar_call(*bus_, "RegisterWindow", {bus::u32(x11_id), bus::object_path(menu_path(x11_id))},
                 windows_->limit, x11_id);
  x11_mark(windows_->display, x11_id, bus_->unique_name(), menu_path(x11_id));
  return {};
}

void RegistrarAppMenu::remove_window(std::uint32_t x11_id) {
  // Declared outside the locked block so that the menu ends on return, after the unlock and after
  // the registrar has been called. An unknown id sends nothing.
  std::unique_ptr<DbusMenu> menu;
  {
    const std::lock_guard lock(windows_->mutex);
    auto it = windows_->menus.find(x11_id);
    if (it == windows_->menus.end()) return;
    menu = std::move(it->second);
    windows_->menus.erase(it);
  }
  registrar_call(*bus_, "UnregisterWindow", {bus::u32(x11_id)}, windows_->limit, x11_id);
}

}  // namespace tessary::platform
