/*
 * Probes the Linux desktop for what it offers and turns the result into a DesktopServices bundle:
 * the names on the session and system buses and the X11 display decide which adapter fills each
 * slot, and a missing service is logged with its consequence. The tray and application menu
 * adapters translate shell menu items into platform entries and send clicks back to a weakly held
 * DesktopHost. The application menu also shares a table of actions and window ids with its click
 * callback, guarded by one mutex. That table is filled before the menu is handed to the registrar,
 * because node ids are indexes into it.
 */
#include "lib/desktop_services.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <set>

#include <fmt/core.h>

#include "base/log.hpp"
#include "config/context.hpp"
#include "platform/linux/app_menu_registrar.hpp"
#include "platform/linux/desktop_bus.hpp"
#include "platform/linux/desktop_notifications.hpp"
#include "platform/linux/logind_power.hpp"
#include "platform/linux/message_boxes.hpp"
#include "platform/linux/portal_dialogs.hpp"
#include "platform/linux/status_notifier.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/x11_shortcuts.hpp"
#include "platform/linux/xdg_opener.hpp"
#include "shell/desktop_backend.hpp"
#include "shell/menu.hpp"

namespace tessary::lib {
namespace {

constexpr std::string_view kTarget = "tessary::desktop";
// Passed to each bus call separately, so a probe that makes two calls in a row can wait for two
// limits.
constexpr std::chrono::milliseconds kProbeLimit{3000};

// The names on the bus, running or startable; empty when the bus does not answer.
std::set<std::string> bus_names(platform::bus::DesktopBus& bus) {
  std::set<std::string> names;
  // Activatable names count as present because the bus can start such a service on its first call.
  // A name found in both lists is stored once by the set.
  for (const char* member : {"ListNames", "ListActivatableNames"}) {
    platform::bus::Reply reply =
        bus.call(platform::bus::DesktopBus::daemon_method(member), {}, kProbeLimit);
    if (!reply) {
      log::warn(kTarget, "the bus did not list its names: {}", reply.error().text());
      // One failed list does not discard the other; the result is empty only if neither list
      // yields a name.
      continue;
    }
    if (!reply->empty()) {
      for (const auto& name : reply->front().items) names.insert(name.str());
    }
  }
  return names;
}

// Reads id, text and enabled state at the moment of the call, so a later change to an item needs a
// new call, as in items_changed. The pointers must not be null.
std::vector<platform::TrayEntry> entries_of(
    const std::vector<std::shared_ptr<shell::MenuItem>>& items) {
  std::vector<platform::TrayEntry> out;
  for (const auto& item : items) out.push_back({item->id(), item->text(), item->enabled()});
  return out;
}

}  // namespace

// Asks in two steps, first whether accessibility is enabled and then for the address of its bus.
// Without a session bus, or when either step gives no usable answer, the result is an empty
// string.
std::string desktop_accessibility_bus() {
  auto session = platform::bus::DesktopBus::session();
  if (!session) return {};
  const std::string service = "org.a11y.Bus";
  const std::string path = "/org/a11y/bus";
  const platform::bus::Reply enabled = (*session)->call(
      {service, path, std::string(platform::bus::kPropertiesInterface), "Get"},
      {platform::bus::string("org.a11y.Status"), platform::bus::string("IsEnabled")}, kProbeLimit);
  // Properties.Get wraps its value in a variant, hence unwrapped() before the check for a boolean.
  // A failed call or another type is treated the same as "off".
  if (!enabled || enabled->empty() || enabled->front().unwrapped().type != 'b' ||
      enabled->front().unwrapped().number == 0) {
    log::info(kTarget, "assistive technologies are off: the browser gets no accessibility bus");
    return {};
  }
  const platform::bus::Reply address =
      (*session)->call({service, path, service, "GetAddress"}, {}, kProbeLimit);
  if (!address || address->empty() || address->front().str().empty()) {
    log::warn(kTarget,
              "assistive technologies are on, but the accessibility bus has no address: {}",
              address ? std::string("an empty answer") : address.error().text());
    return {};
  }
  log::info(kTarget, "assistive technologies are on: the browser gets the accessibility bus");
  return address->front().str();
}

// Dialogs, opener and shortcuts are filled on every path, with a fallback if need be.
// Notifications, application menu, tray, clipboard and power keep their default when their service
// is missing, so callers must check them.
DesktopServices desktop_services_detect(std::string app_name, std::function<std::string()> parent) {
  DesktopServices out;
  std::optional<platform::MessageBoxes::Program> program = platform::MessageBoxes::find_program();
  if (program) {
    log::info(kTarget, "message boxes: {}", program->path);
  } else {
    log::warn(kTarget,
              "no dialog program (zenity, kdialog or xmessage) on a display: message "
              "boxes are only logged");
  }
  // Created even when no program was found, since this one object serves as the dialog fallback,
  // is handed to the portal dialogs and shows the application menu's about box.
  auto boxes = std::make_shared<platform::MessageBoxes>(program);

  auto session = platform::bus::DesktopBus::session();
  if (!session) {
    log::warn(kTarget,
              "no session bus ({}): file dialogs are dismissed, notifications and the "
              "tray are not shown, files are revealed by opening their folder",
              session.error());
    out.dialogs = boxes;
    out.opener = std::make_shared<platform::XdgOpener>();
  } else {
    const std::set<std::string> names = bus_names(**session);
    auto has = [&](std::string_view name) { return names.contains(std::string(name)); };
    if (has("org.freedesktop.portal.Desktop")) {
      // Only the portal dialogs use the parent callback; on the other paths it is dropped.
      out.dialogs = std::make_shared<platform::PortalDialogs>(*session, boxes, std::move(parent));
    } else {
      log::warn(kTarget, "no desktop portal on the session bus: file dialogs are dismissed");
      out.dialogs = boxes;
    }
    if (has("org.freedesktop.Notifications")) {
      out.notifications = std::make_shared<platform::DesktopNotifications>(*session, app_name);
    } else {
      log::warn(kTarget,
                "no notification service on the session bus: notifications are not "
                "shown");
    }
    if (has("org.freedesktop.FileManager1")) {
      out.opener = std::make_shared<platform::XdgOpener>("xdg-open", *session);
    } else {
      log::warn(kTarget,
                "no file manager service on the session bus: files are revealed by "
                "opening their folder");
      out.opener = std::make_shared<platform::XdgOpener>();
    }
    // Only a warning: the tray is still created below, so that it can appear when a host starts
    // later.
    if (!has("org.kde.StatusNotifierWatcher")) {
      log::warn(kTarget,
                "no tray host on the session bus yet: the tray icon shows once one "
                "starts");
    }
    if (has(platform::RegistrarAppMenu::kRegistrar)) {
      out.app_menu = std::make_shared<DesktopAppMenu>(
          std::make_shared<platform::RegistrarAppMenu>(*session), boxes, "About " + app_name,
          fmt::format("{} {}", app_name, config::kVersion));
    } else {
      log::info(kTarget,
                "the desktop shows no application menu (no menu registrar on the session "
                "bus): the menu is not exported");
    }
    std::string id = app_name;
    // The unsigned char parameter matters, because std::tolower is undefined for negative values,
    // which a plain char can hold for non-ASCII bytes. Spaces stay: "My App" becomes "my app".
    std::ranges::transform(id, id.begin(), [](unsigned char c) { return std::tolower(c); });
    out.tray = std::make_shared<DesktopTray>(
        std::make_shared<platform::StatusNotifierTray>(*session, id), app_name);
  }

  const char* display = std::getenv("DISPLAY");
  // An unset and an empty DISPLAY are treated alike: no connection is tried, and the fixed error
  // text takes the place of a connect error in the warning.
  if (auto board = display && *display ? platform::X11Clipboard::connect()
                                       : std::unexpected(std::string("no X11 display"));
      board) {
    out.clipboard = *board;
  } else {
    log::warn(kTarget, "no X11 clipboard ({}): vault copies go to the session's clipboard folder",
              board.error());
  }

  if (auto keys = display && *display ? platform::X11Shortcuts::connect()
                                      : std::unexpected(std::string("no X11 display"));
      keys) {
    out.shortcuts = *keys;
  } else {
    log::warn(kTarget,
              "no X11 display for system-wide shortcuts ({}): Esc-to-stop cannot be "
              "registered",
              keys.error());
    out.shortcuts = std::make_shared<platform::NoShortcuts>();
  }

  auto system = platform::bus::DesktopBus::system();
  // logind lives on the system bus, so the session names gathered above cannot answer this and a
  // second listing is needed.
  if (system && bus_names(**system).contains("org.freedesktop.login1")) {
    out.power = std::make_shared<platform::LogindPower>(*system, app_name, "Uploading files");
  } else {
    log::warn(kTarget, "no logind on the system bus: uploads do not keep the system awake");
  }
  return out;
}

// Builds the parent window string the desktop portal expects: "x11:" and the id in hex, so
// 60817415 gives "x11:3a00007". The focused window is preferred, then the one labelled "main";
// with no window or no X11 id the string is empty, which means no parent.
std::string dialog_parent(const shell::App& app) {
  std::optional<shell::Window> window;
  for (shell::Window& candidate : app.windows()) {
    if (candidate.is_focused()) window = std::move(candidate);
  }
  if (!window) window = app.get_window("main");
  const std::optional<std::uint64_t> id = window ? window->x11_window_id() : std::nullopt;
  return id ? fmt::format("x11:{:x}", *id) : std::string();
}

std::expected<void, std::string> DesktopTray::create(const shell::TrayConfig& config,
                                                     std::weak_ptr<shell::DesktopHost> host) {
  using Event = shell::TrayEvent;
  platform::TrayIcon::Handlers handlers;
  // The handlers hold the host weakly, so the icon does not keep it alive; clicks that arrive
  // after it is gone are dropped.
  handlers.chosen = [host](const std::string& id) {
    if (auto h = host.lock()) h->tray_menu_event(id);
  };
  handlers.activated = [host](platform::TrayActivation activation) {
    auto h = host.lock();
    if (!h) return;
    const Event::Button button =
        activation == platform::TrayActivation::kPrimary     ? Event::Button::kLeft
        : activation == platform::TrayActivation::kSecondary ? Event::Button::kMiddle
                                                             : Event::Button::kRight;
    // The host reports one activation per click, after the button went up.
    h->tray_event({Event::Kind::kClick, button, Event::State::kDown});
    // Down and up follow each other directly, so a listener waiting for either state sees a
    // complete click.
    h->tray_event({Event::Kind::kClick, button, Event::State::kUp});
  };
  return icon_->show(title_, entries_of(config.menu), std::move(handlers));
}

// Sends the whole list again rather than only the changed items.
void DesktopTray::items_changed(const std::vector<std::shared_ptr<shell::MenuItem>>& items) {
  icon_->update(entries_of(items));
}

DesktopAppMenu::DesktopAppMenu(std::shared_ptr<platform::RegistrarAppMenu> registrar,
                               std::shared_ptr<platform::Dialogs> dialogs, std::string about_title,
                               std::string about_text)
    : registrar_(std::move(registrar)),
      dialogs_(std::move(dialogs)),
      about_title_(std::move(about_title)),
      about_text_(std::move(about_text)),
      shared_(std::make_shared<Shared>()) {}

// Flattens the clickable entries of all submenus into one action table, while the node tree keeps
// their nesting. A click comes back as a node id, which the callback turns into a table index.
std::expected<void, std::string> DesktopAppMenu::set_menu(const shell::Menu& menu,
                                                          std::weak_ptr<shell::DesktopHost> host) {
  std::vector<Action> actions;
  auto node_of = [&](const shell::MenuEntry& entry) {
    platform::DbusMenuNode node;
    if (const auto* predefined = std::get_if<shell::PredefinedItem>(&entry)) {
      if (predefined->kind == shell::PredefinedKind::kSeparator) {
        // Separators return before an action is added, so they take up no index.
        node.separator = true;
        return node;
      }
      node.label = predefined->text;
      actions.emplace_back(predefined->kind);
    } else {
      const auto& item = std::get<std::shared_ptr<shell::MenuItem>>(entry);
      node.label = item->text();
      node.enabled = item->enabled();
      actions.emplace_back(item->id());
    }
    // The id is the index of the action just added: for Copy, separator, Paste, Copy gets "0" and
    // Paste gets "1".
    node.id = std::to_string(actions.size() - 1);
    return node;
  };
  std::vector<platform::DbusMenuNode> items;
  for (const shell::Submenu& submenu : menu.submenus) {
    // A submenu keeps its own id, which must not be all digits, or the callback would take it for
    // an action index.
    platform::DbusMenuNode node{
        .id = submenu.id, .label = submenu.title, .enabled = submenu.enabled};
    for (const shell::MenuEntry& entry : submenu.entries) node.children.push_back(node_of(entry));
    items.push_back(std::move(node));
  }
  {
    // The table is in place before the registrar gets the new nodes, so a click on them finds its
    // action.
    const std::lock_guard lock(shared_->mutex);
    shared_->by_node = std::move(actions);
  }
  const std::weak_ptr<Shared> weak = shared_;
  registrar_->set_menu(
      std::move(items), [weak, host](std::uint32_t x11_id, const std::string& node) {
        auto shared = weak.lock();
        auto h = host.lock();
        if (!shared || !h) return;
        Action action;
        std::string label;
        std::size_t index = 0;
        // The whole id must be a number: "12" gives 12, while "12a" stops early and is rejected.
        const auto [end, error] = std::from_chars(node.data(), node.data() + node.size(), index);
        if (error != std::errc() || end != node.data() + node.size()) return;  // an empty submenu
        {
          // Action and label are copied out under the lock and the host is called after its
          // release, so a host that calls back into this class does not block on the mutex.
          const std::lock_guard lock(shared->mutex);
          if (index >= shared->by_node.size()) return;
          action = shared->by_node[index];
          // The map is keyed by label, so the id needs a scan. An unknown window leaves the label
          // empty, and the event is still delivered.
          for (const auto& [name, id] : shared->windows) {
            if (id == x11_id) label = name;
          }
        }
        if (const auto* kind = std::get_if<shell::PredefinedKind>(&action)) {
          h->predefined_menu_event(*kind, label);
        } else {
          h->tray_menu_event(std::get<std::string>(action));
        }
      });
  return {};
}

// Repeating a known label and id does nothing. A known label with a new id means the window was
// recreated, so the old id is withdrawn before the new one is added.
void DesktopAppMenu::window_shown(std::string_view label, std::uint64_t x11_id) {
  const auto id = static_cast<std::uint32_t>(x11_id);  // X11 ids have 29 bits
  std::optional<std::uint32_t> replaced;
  {
    const std::lock_guard lock(shared_->mutex);
    auto it = shared_->windows.find(label);
    if (it != shared_->windows.end() && it->second == id) return;
    if (it != shared_->windows.end()) {
      replaced = std::exchange(it->second, id);
    } else {
      shared_->windows.emplace(std::string(label), id);
    }
  }
  // Registrar calls are made outside the lock, which covers only the map.
  if (replaced) registrar_->remove_window(*replaced);
  if (auto added = registrar_->add_window(id); !added) {
    log::warn(kTarget, "the application menu of window {} is not served: {}", label, added.error());
  }
}

// An unknown label is ignored, so a second call for the same window has no effect.
void DesktopAppMenu::window_gone(std::string_view label) {
  std::uint32_t id = 0;
  {
    const std::lock_guard lock(shared_->mutex);
    auto it = shared_->windows.find(label);
    if (it == shared_->windows.end()) return;
    // Copied before the erase, which invalidates the iterator.
    id = it->second;
    shared_->windows.erase(it);
  }
  registrar_->remove_window(id);
}

void DesktopAppMenu::about() {
  if (dialogs_) dialogs_->message(platform::MessageKind::kInfo, about_title_, about_text_, {});
}

}  // namespace tessary::lib
