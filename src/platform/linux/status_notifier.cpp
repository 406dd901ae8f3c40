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
constexpr std::string_view kMenuPath = "/MenuBar";
constexpr std::string_view kItemInterface = "org.kde.StatusNotifierItem";
constexpr std::string_view kMenuInterface = "com.canonical.dbusmenu";
constexpr std::string_view kProperties = "org.freedesktop.DBus.Properties";
constexpr std::string_view kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr std::string_view kWatcher = "org.kde.StatusNotifierWatcher";
constexpr std::string_view kUnknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";
constexpr std::string_view kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
// The program carries no image of its own on Linux, so the icon is the icon theme's generic
// application icon, which every theme following the freedesktop naming has.
constexpr std::string_view kIconName = "application-x-executable";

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

constexpr std::string_view kMenuXml =
    "<node><interface name=\"com.canonical.dbusmenu\">"
    "<method name=\"GetLayout\"><arg type=\"i\" direction=\"in\"/><arg type=\"i\" "
    "direction=\"in\"/><arg type=\"as\" direction=\"in\"/><arg type=\"u\" direction=\"out\"/>"
    "<arg type=\"(ia{sv}av)\" direction=\"out\"/></method>"
    "<method name=\"GetGroupProperties\"><arg type=\"ai\" direction=\"in\"/><arg type=\"as\" "
    "direction=\"in\"/><arg type=\"a(ia{sv})\" direction=\"out\"/></method>"
    "<method name=\"GetProperty\"><arg type=\"i\" direction=\"in\"/><arg type=\"s\" "
    "direction=\"in\"/><arg type=\"v\" direction=\"out\"/></method>"
    "<method name=\"Event\"><arg type=\"i\" direction=\"in\"/><arg type=\"s\" "
    "direction=\"in\"/><arg type=\"v\" direction=\"in\"/><arg type=\"u\" "
    "direction=\"in\"/></method>"
    "<method name=\"EventGroup\"><arg type=\"a(isvu)\" direction=\"in\"/><arg type=\"ai\" "
    "direction=\"out\"/></method>"
    "<method name=\"AboutToShow\"><arg type=\"i\" direction=\"in\"/><arg type=\"b\" "
    "direction=\"out\"/></method>"
    "<method name=\"AboutToShowGroup\"><arg type=\"ai\" direction=\"in\"/><arg type=\"ai\" "
    "direction=\"out\"/><arg type=\"ai\" direction=\"out\"/></method>"
    "<property name=\"Version\" type=\"u\" access=\"read\"/>"
    "<property name=\"TextDirection\" type=\"s\" access=\"read\"/>"
    "<property name=\"Status\" type=\"s\" access=\"read\"/>"
    "<property name=\"IconThemePath\" type=\"as\" access=\"read\"/>"
    "<signal name=\"LayoutUpdated\"><arg type=\"u\"/><arg type=\"i\"/></signal>"
    "<signal name=\"ItemsPropertiesUpdated\"><arg type=\"a(ia{sv})\"/><arg "
    "type=\"a(ias)\"/></signal>"
    "</interface></node>";

// A mnemonic marker in a menu label is '_'; a plain underscore is doubled.
std::string menu_label(std::string_view label) {
  std::string out;
  for (const char c : label) {
    out.push_back(c);
    if (c == '_') out.push_back('_');
  }
  return out;
}

bool wanted(const std::vector<std::string>& names, std::string_view name) {
  if (names.empty()) return true;
  for (const std::string& n : names) {
    if (n == name) return true;
  }
  return false;
}

std::vector<std::string> strings_of(const bus::Value& value) {
  std::vector<std::string> out;
  for (const bus::Value& item : value.items) out.push_back(item.str());
  return out;
}

}  // namespace

struct StatusNotifierTray::State {
  std::mutex mutex;  // guards the members below
  std::string id;
  std::string title;
  std::vector<TrayEntry> entries;
  Handlers handlers;
  std::uint32_t revision = 1;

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

  static std::vector<std::pair<std::string, bus::Value>> menu_properties() {
    return {{"Version", bus::u32(3)},
            {"TextDirection", bus::string("ltr")},
            {"Status", bus::string("normal")},
            {"IconThemePath", bus::string_array({})}};
  }

  // The properties of menu item `number` (0: the root); none for a number that is no item.
  std::optional<bus::Value> entry_properties(std::int32_t number,
                                             const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, bus::Value>> props;
    if (number == 0) {
      if (wanted(names, "children-display")) {
        props.emplace_back("children-display", bus::string("submenu"));
      }
      return bus::vardict(std::move(props));
    }
    if (number < 1 || static_cast<std::size_t>(number) > entries.size()) return std::nullopt;
    const TrayEntry& entry = entries[static_cast<std::size_t>(number) - 1];
    if (wanted(names, "label")) props.emplace_back("label", bus::string(menu_label(entry.label)));
    if (wanted(names, "enabled")) props.emplace_back("enabled", bus::boolean(entry.enabled));
    if (wanted(names, "visible")) props.emplace_back("visible", bus::boolean(true));
    return bus::vardict(std::move(props));
  }

  bus::Value layout(std::int32_t number, std::int32_t depth,
                    const std::vector<std::string>& names) {
    std::vector<bus::Value> children;
    if (number == 0 && depth != 0) {
      for (std::size_t i = 1; i <= entries.size(); ++i) {
        children.push_back(bus::variant(layout(static_cast<std::int32_t>(i), 0, names)));
      }
    }
    return bus::structure(
        {bus::i32(number), *entry_properties(number, names), bus::array("v", std::move(children))});
  }

  void menu_call(const bus::Incoming& call, bus::Responder& responder) {
    const auto& a = call.args;
    if (call.interface == kIntrospectable && call.member == "Introspect") {
      return responder.reply({bus::string(std::string(kMenuXml))});
    }
    if (call.interface == kProperties)
      return property_call(call, responder, menu_properties(), kMenuInterface);
    if (call.interface != kMenuInterface) return;
    if (call.member == "GetLayout" && call.signature == "iias") {
      const std::lock_guard lock(mutex);
      const auto number = static_cast<std::int32_t>(a[0].number);
      if (!entry_properties(number, {})) {
        return responder.fail(kInvalidArgs, "no such menu item");
      }
      return responder.reply(
          {bus::u32(revision),
           layout(number, static_cast<std::int32_t>(a[1].number), strings_of(a[2]))});
    }
    if (call.member == "GetGroupProperties" && call.signature == "aias") {
      const std::lock_guard lock(mutex);
      std::vector<bus::Value> out;
      const std::vector<std::string> names = strings_of(a[1]);
      for (const bus::Value& number : a[0].items) {
        if (auto props = entry_properties(static_cast<std::int32_t>(number.number), names)) {
          out.push_back(bus::structure(
              {bus::i32(static_cast<std::int32_t>(number.number)), std::move(*props)}));
        }
      }
      return responder.reply({bus::array("(ia{sv})", std::move(out))});
    }
    if (call.member == "GetProperty" && call.signature == "is") {
      const std::lock_guard lock(mutex);
      auto props = entry_properties(static_cast<std::int32_t>(a[0].number), {a[1].str()});
      const bus::Value* value = props ? props->lookup(a[1].str()) : nullptr;
      if (!value) return responder.fail(kInvalidArgs, "no such menu item property");
      return responder.reply({bus::variant(*value)});
    }
    if (call.member == "Event" && call.signature == "isvu") {
      responder.reply({});
      return event(static_cast<std::int32_t>(a[0].number), a[1].str());
    }
    if (call.member == "EventGroup" && call.signature == "a(isvu)") {
      std::vector<std::pair<std::int32_t, std::string>> events;
      for (const bus::Value& e : a[0].items) {
        if (e.items.size() == 4) {
          events.emplace_back(static_cast<std::int32_t>(e.items[0].number), e.items[1].str());
        }
      }
      responder.reply({bus::array("i")});
      for (const auto& [number, kind] : events) event(number, kind);
      return;
    }
    if (call.member == "AboutToShow" && call.signature == "i") {
      return responder.reply({bus::boolean(false)});
    }
    if (call.member == "AboutToShowGroup" && call.signature == "ai") {
      return responder.reply({bus::array("i"), bus::array("i")});
    }
  }

  void event(std::int32_t number, const std::string& kind) {
    if (kind != "clicked") return;
    std::function<void(const std::string&)> chosen;
    std::string id;
    {
      const std::lock_guard lock(mutex);
      if (number < 1 || static_cast<std::size_t>(number) > entries.size()) return;
      const TrayEntry& entry = entries[static_cast<std::size_t>(number) - 1];
      if (!entry.enabled) return;
      id = entry.id;
      chosen = handlers.chosen;
    }
    if (chosen) chosen(id);
  }

  void item_call(const bus::Incoming& call, bus::Responder& responder) {
    if (call.interface == kIntrospectable && call.member == "Introspect") {
      return responder.reply({bus::string(std::string(kItemXml))});
    }
    if (call.interface == kProperties) {
      return property_call(call, responder, item_properties(), kItemInterface);
    }
    if (call.interface != kItemInterface) return;
    std::optional<TrayActivation> activation;
    if (call.member == "Activate") activation = TrayActivation::kPrimary;
    if (call.member == "SecondaryActivate") activation = TrayActivation::kSecondary;
    if (call.member == "ContextMenu") activation = TrayActivation::kContextMenu;
    if (call.member == "Scroll") return responder.reply({});
    if (!activation) return;
    responder.reply({});
    std::function<void(TrayActivation)> activated;
    {
      const std::lock_guard lock(mutex);
      activated = handlers.activated;
    }
    if (activated) activated(*activation);
  }

  static void property_call(const bus::Incoming& call, bus::Responder& responder,
                            const std::vector<std::pair<std::string, bus::Value>>& properties,
                            std::string_view interface) {
    if (call.member == "GetAll" && call.signature == "s") {
      if (call.args[0].str() != interface) return responder.reply({bus::vardict({})});
      return responder.reply({bus::vardict(properties)});
    }
    if (call.member == "Get" && call.signature == "ss") {
      for (const auto& [name, value] : properties) {
        if (call.args[0].str() == interface && name == call.args[1].str()) {
          return responder.reply({bus::variant(value)});
        }
      }
      return responder.fail(kUnknownProperty, "no such property");
    }
    if (call.member == "Set") return responder.fail(kInvalidArgs, "read-only property");
  }
};

StatusNotifierTray::StatusNotifierTray(std::shared_ptr<bus::DesktopBus> bus, std::string id,
                                       std::chrono::milliseconds limit)
    : bus_(std::move(bus)), limit_(limit), state_(std::make_shared<State>()) {
  static std::atomic<int> counter{0};
  name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), counter.fetch_add(1) + 1);
  state_->id = std::move(id);
}

StatusNotifierTray::~StatusNotifierTray() { registrations_.clear(); }

std::expected<void, std::string> StatusNotifierTray::show(std::string title,
                                                          std::vector<TrayEntry> entries,
                                                          Handlers handlers) {
  {
    const std::lock_guard lock(state_->mutex);
    state_->title = std::move(title);
    state_->entries = std::move(entries);
    state_->handlers = std::move(handlers);
  }
  std::shared_ptr<State> state = state_;
  auto item = bus_->serve(std::string(kItemPath), false,
                          [state](const bus::Incoming& call, bus::Responder& responder) {
                            state->item_call(call, responder);
                          });
  if (!item) return std::unexpected(item.error());
  auto menu = bus_->serve(std::string(kMenuPath), false,
                          [state](const bus::Incoming& call, bus::Responder& responder) {
                            state->menu_call(call, responder);
                          });
  if (!menu) return std::unexpected(menu.error());
  auto name = bus_->own_name(name_, limit_);
  if (!name) return std::unexpected(name.error());
  registrations_.push_back(std::move(*item));
  registrations_.push_back(std::move(*menu));
  registrations_.push_back(std::move(*name));

  // A watcher that starts (or restarts) later is told again.
  const std::weak_ptr<bus::DesktopBus> weak = bus_;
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
  auto watch = bus_->on_signal(
      "", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      [register_with_watcher](const bus::Signal& signal) {
        if (signal.args.size() == 3 && signal.args[0].str() == kWatcher &&
            !signal.args[2].str().empty()) {
          register_with_watcher();
        }
      },
      limit_);
  if (watch) {
    registrations_.push_back(std::move(*watch));
  } else {
    log::warn(kTarget, "a tray host that starts later will not see the icon: {}", watch.error());
  }
  register_with_watcher();
  return {};
}

void StatusNotifierTray::update(std::vector<TrayEntry> entries) {
  std::uint32_t revision = 0;
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->entries == entries) return;
    state_->entries = std::move(entries);
    revision = ++state_->revision;
  }
  bus_->emit(std::string(kMenuPath), std::string(kMenuInterface), "LayoutUpdated",
             {bus::u32(revision), bus::i32(0)});
}

}  // namespace tessary::platform
