#include "platform/linux/app_menu_registrar.hpp"

#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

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
  x11_errors_install();
  Display* display = ::XOpenDisplay(name);
  if (display == nullptr) return;
  const Atom utf8 = ::XInternAtom(display, "UTF8_STRING", False);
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
  std::mutex mutex;  // guards `ids`
  std::set<std::uint32_t> ids;
};

RegistrarAppMenu::RegistrarAppMenu(std::shared_ptr<bus::DesktopBus> bus, std::string display,
                                   std::chrono::milliseconds limit)
    : bus_(std::move(bus)),
      display_(std::move(display)),
      limit_(limit),
      menu_(bus_, std::string(kMenuPath)),
      windows_(std::make_shared<Windows>()) {
  // A registrar that starts (or restarts) later is told of every window again.
  const std::weak_ptr<bus::DesktopBus> weak_bus = bus_;
  const std::weak_ptr<Windows> weak_windows = windows_;
  auto watch = bus_->on_signal(
      "", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      [weak_bus, weak_windows, limit](const bus::Signal& signal) {
        if (signal.args.size() != 3 || signal.args[0].str() != kRegistrar ||
            signal.args[2].str().empty()) {
          return;
        }
        auto bus = weak_bus.lock();
        auto windows = weak_windows.lock();
        if (!bus || !windows) return;
        std::set<std::uint32_t> ids;
        {
          const std::lock_guard lock(windows->mutex);
          ids = windows->ids;
        }
        for (const std::uint32_t id : ids) {
          registrar_call(*bus, "RegisterWindow",
                         {bus::u32(id), bus::object_path(std::string(kMenuPath))}, limit, id);
        }
      },
      limit_);
  if (watch) {
    watch_ = std::move(*watch);
  } else {
    log::warn(kTarget, "a menu registrar that starts later will not see the windows: {}",
              watch.error());
  }
}

RegistrarAppMenu::~RegistrarAppMenu() { watch_.reset(); }

std::expected<void, std::string> RegistrarAppMenu::set_menu(std::vector<DbusMenuNode> items,
                                                            DbusMenu::Chosen chosen) {
  return menu_.serve(std::move(items), std::move(chosen));
}

void RegistrarAppMenu::add_window(std::uint32_t x11_id) {
  {
    const std::lock_guard lock(windows_->mutex);
    if (!windows_->ids.insert(x11_id).second) return;
  }
  registrar_call(*bus_, "RegisterWindow",
                 {bus::u32(x11_id), bus::object_path(std::string(kMenuPath))}, limit_, x11_id);
  x11_mark(display_, x11_id, bus_->unique_name(), std::string(kMenuPath));
}

void RegistrarAppMenu::remove_window(std::uint32_t x11_id) {
  {
    const std::lock_guard lock(windows_->mutex);
    if (windows_->ids.erase(x11_id) == 0) return;
  }
  registrar_call(*bus_, "UnregisterWindow", {bus::u32(x11_id)}, limit_, x11_id);
}

}  // namespace tessary::platform
