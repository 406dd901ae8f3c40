/*
 * Puts an icon with a menu into the desktop's tray over D-Bus. show() serves an item object and a
 * menu object, claims a bus name of its own and then announces that name to the tray watcher,
 * again each time a watcher appears. Hosts then read the item's properties and send clicks, which
 * State turns into calls of the handlers. State is shared with the bus callbacks and has its own
 * mutex, because calls from the bus can overlap with show().
 */
#include "platform/linux/status_notifier.hpp"

#include <unistd.h>

#include <atomic>
#include <utility>

#include <fmt/core.h>

#include "base/log.hpp"

namespace tessary::platform {
namespace {

constexpr std::string_view kTarget = "tessary::tray";
constexpr std::string_view kItemPath = "/StatusNotifierItem";
// Used both for serving the menu and in the item's Menu property, which is how a host finds it.
constexpr std::string_view kMenuPath = "/MenuBar";
constexpr std::string_view kItemInterface = "org.kde.StatusNotifierItem";
constexpr std::string_view kWatcher = "org.kde.StatusNotifierWatcher";
// The program carries no image of its own on Linux, so the icon is the icon theme's generic
// application icon, which every theme following the freedesktop naming has.
constexpr std::string_view kIconName = "application-x-executable";

// Describes the item to callers of Introspect. Its methods must stay in step with the members that
// item_call() answers.
constexpr std::string_view kItemXml =
    "<node><interface name=\"org.kde.StatusNotifierItem\">"
    "<method name=\"Activate\"><arg type=\"i\" direction=\"in\"/><arg type=\"i\" "
    "direction=\"in\"/></method>"
    "<method name=\"SecondaryActivate\"><arg type=\"i\" direction=\"in\"/><arg type=\"i\" "
    "direction=\"in\"/></method>"
    "<method name=\"ContextMenu\"><arg type=\"i\" direction=\"in\"/><arg type=\"i\" "
    "direction=\"in\"/></method>"
    "<method name=\"Scroll\"><arg type=\"i\" direction=\"in\"/><arg type=\"s\" "
    "direction=\"in\"/></method>"
    "<property name=\"Category\" type=\"s\" access=\"read\"/>"
    "<property name=\"Id\" type=\"s\" access=\"read\"/>"
    "<property name=\"Title\" type=\"s\" access=\"read\"/>"
    "<property name=\"Status\" type=\"s\" access=\"read\"/>"
    "<property name=\"WindowId\" type=\"i\" access=\"read\"/>"
    "<property name=\"IconName\" type=\"s\" access=\"read\"/>"
    "<property name=\"ItemIsMenu\" type=\"b\" access=\"read\"/>"
    "<property name=\"Menu\" type=\"o\" access=\"read\"/>"
    "<signal name=\"NewTitle\"/><signal name=\"NewStatus\"><arg type=\"s\"/></signal>"
    "</interface></node>";

// Keeps the order of the entries. The id travels with each node and comes back to the chosen
// handler when that entry is picked.
std::vector<DbusMenuNode> menu_items(const std::vector<TrayEntry>& entries) {
  std::vector<DbusMenuNode> out;
  for (const TrayEntry& entry : entries) {
    out.push_back({.id = entry.id, .label = entry.label, .enabled = entry.enabled});
  }
  return out;
}

}  // namespace

// What the bus callbacks need of the tray. It is held by shared pointer, so a callback still
// running keeps it valid while the tray itself is being destroyed.
struct StatusNotifierTray::State {
  std::mutex mutex;  // guards the members below
  std::string id;
  std::string title;
  Handlers handlers;

  // Built anew for each request under the lock, so a host sees the title of the latest show().
  // ItemIsMenu is false so that a primary click arrives as Activate instead of just opening the
  // menu.
  std::vector<std::pair<std::string, bus::Value>> item_properties() {
    const std::lock_guard lock(mutex);
    return {{"Category", bus::string("ApplicationStatus")},
            {"Id", bus::string(id)},
            {"Title", bus::string(title)},
            {"Status", bus::string("Active")},
            {"WindowId", bus::i32(0)},
            {"IconName", bus::string(std::string(kIconName))},
            {"ItemIsMenu", bus::boolean(false)},
            {"Menu", bus::object_path(std::string(kMenuPath))},
            {"ToolTip", bus::structure({bus::string(""), bus::array("(iiay)"), bus::string(title),
                                        bus::string("")})}};
  }

  // Sorts calls by interface first, then by member. Those it does not know return without touching
  // the responder.
  void item_call(const bus::Incoming& call, bus::Responder& responder) {
    if (call.interface == bus::kIntrospectableInterface && call.member == "Introspect") {
      return responder.reply({bus::string(std::string(kItemXml))});
    }
    if (call.interface == bus::kPropertiesInterface) {
      return bus::answer_properties(call, responder, item_properties(), kItemInterface);
    }
    if (call.interface != kItemInterface) return;
    std::optional<TrayActivation> activation;
    if (call.member == "Activate") activation = TrayActivation::kPrimary;
    if (call.member == "SecondaryActivate") activation = TrayActivation::kSecondary;
    if (call.member == "ContextMenu") activation = TrayActivation::kContextMenu;
    // Scrolling is acknowledged but has no effect.
    if (call.member == "Scroll") return responder.reply({});
    if (!activation) return;
    // Answered before the handler runs, so a slow handler does not keep the tray host waiting.
    responder.reply({});
    std::function<void(TrayActivation)> activated;
    {
      // The handler is copied under the lock and called outside it, so it can call show(), which
      // takes the same mutex, without deadlock.
      const std::lock_guard lock(mutex);
      activated = handlers.activated;
    }
    if (activated) activated(*activation);
  }
};

// The menu is built from the bus_ member, so bus_ has to be declared before menu_ in the class:
// members are initialised in declaration order.
StatusNotifierTray::StatusNotifierTray(std::shared_ptr<bus::DesktopBus> bus, std::string id,
                                       std::chrono::milliseconds limit)
    : bus_(std::move(bus)),
      limit_(limit),
      state_(std::make_shared<State>()),
      menu_(bus_, std::string(kMenuPath)) {
  // Gives each tray of the process its own bus name: the first in process 4242 ends in "-4242-1",
  // the next in "-4242-2".
  static std::atomic<int> counter{0};
  name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), counter.fetch_add(1) + 1);
  state_->id = std::move(id);
}

// The registrations go first, while the state and the bus they refer to still exist.
StatusNotifierTray::~StatusNotifierTray() { registrations_.clear(); }

std::expected<void, std::string> StatusNotifierTray::show(std::string title,
                                                          std::vector<TrayEntry> entries,
                                                          Handlers handlers) {
  {
    // Filled in before anything is served, so the first call from a host already finds the title
    // and the handlers.
    const std::lock_guard lock(state_->mutex);
    state_->title = std::move(title);
    state_->handlers = std::move(handlers);
  }
  std::shared_ptr<State> state = state_;
  auto item = bus_->serve(std::string(kItemPath), false,
                          [state](const bus::Incoming& call, bus::Responder& responder) {
                            state->item_call(call, responder);
                          });
  if (!item) return std::unexpected(item.error());
  const std::weak_ptr<State> weak_state = state;
  auto menu = menu_.serve(menu_items(entries), [weak_state](const std::string& id) {
    std::function<void(const std::string&)> chosen;
    if (auto state = weak_state.lock()) {
      const std::lock_guard lock(state->mutex);
      // Copied under the lock and called after it, for the same reason as in item_call(). If the
      // state is gone, the choice is dropped.
      chosen = state->handlers.chosen;
    }
    if (chosen) chosen(id);
  });
  if (!menu) return std::unexpected(menu.error());
  // Claimed after both objects are served, so a host that reacts to the name finds the item and
  // its menu in place.
  auto name = bus_->own_name(name_, limit_);
  if (!name) return std::unexpected(name.error());
  // Kept only once item, menu and name have all succeeded; each earlier failure returns its error
  // to the caller.
  registrations_.push_back(std::move(*item));
  registrations_.push_back(std::move(*name));

  // A watcher that starts (or restarts) later is told again.
  const std::weak_ptr<bus::DesktopBus> weak = bus_;
  // Captures a weak bus and copies of the name and limit instead of the tray, since it also runs
  // later from the signal handler.
  auto register_with_watcher = [weak, name = name_, limit = limit_] {
    if (auto bus = weak.lock()) {
      bus->call_async({std::string(kWatcher), "/StatusNotifierWatcher", std::string(kWatcher),
                       "RegisterStatusNotifierItem"},
                      {bus::string(name)}, limit, [](bus::Reply reply) {
                        if (!reply) {
                          log::warn(kTarget,
                                    "no tray host took the tray icon (it shows once one "
                                    "starts): {}",
                                    reply.error().text());
                        }
                      });
    }
  };
  // Subscribed before the first announcement below, so a watcher that starts in between is not
  // missed; at worst the item is announced twice.
  auto watch = bus_->on_signal(
      "", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      [register_with_watcher](const bus::Signal& signal) {
        // The arguments are name, old owner and new owner. A new owner that is not empty means a
        // watcher has just taken the name.
        if (signal.args.size() == 3 && signal.args[0].str() == kWatcher &&
            !signal.args[2].str().empty()) {
          register_with_watcher();
        }
      },
      limit_);
  // Without this match the icon can still show on a watcher that is already running, so the
  // failure is logged and show() goes on.
  if (watch) {
    registrations_.push_back(std::move(*watch));
  } else {
    log::warn(kTarget, "a tray host that starts later will not see the icon: {}", watch.error());
  }
  // The reply comes later and a refusal is only logged, so show() succeeds even when no tray host
  // is running.
  register_with_watcher();
  return {};
}

void StatusNotifierTray::update(std::vector<TrayEntry> entries) {
  // Only the menu changes; the title and the handlers stay as show() set them.
  menu_.update(menu_items(entries));
}

}  // namespace tessary::platform
