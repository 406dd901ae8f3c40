/*
 * Serves a tree of menu items on the bus through the com.canonical.dbusmenu interface. Items are
 * numbered depth first from 1, with 0 for the root, and layouts, property queries and clicks name
 * them by these numbers. The bus handler and update() share one State under its mutex. A changed
 * menu is renumbered as a whole, gets a higher revision and is announced with LayoutUpdated, so
 * that the other side can fetch it again. A click is turned back into the item's id and passed to
 * the chosen handler with the mutex released.
 */
#include "platform/linux/dbus_menu.hpp"

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace tessary::platform {
namespace {

constexpr std::string_view kMenuInterface = "com.canonical.dbusmenu";

// The answer to Introspect. Its arguments have to agree with the signatures that call() compares:
// GetLayout's inputs i, i and as are "iias" there.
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
  // "save_as" becomes "save__as".
  std::string out;
  for (const char c : label) {
    out.push_back(c);
    if (c == '_') out.push_back('_');
  }
  return out;
}

// An empty list of names asks for all properties.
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

// Owned jointly by the DbusMenu and the handler it gives the bus, so a call still running when the
// menu is destroyed keeps valid state.
struct DbusMenu::State {
  // An item by its number: its node (none for the root) and the numbers of its children.
  struct Numbered {
    // Points into `items`, so any change to `items` must be followed by renumber() under the same
    // lock.
    const DbusMenuNode* node = nullptr;
    std::vector<std::int32_t> children;
  };

  std::mutex mutex;  // guards the members below
  std::vector<DbusMenuNode> items;
  // The index is the item's number, and entry 0 is the root. Empty only until the first update().
  std::vector<Numbered> numbered;
  Chosen chosen;
  std::uint32_t revision = 1;

  void renumber() {
    numbered.assign(1, Numbered{});
    for (const DbusMenuNode& item : items) number(item, 0);
  }

  // With the items File (holding Open and Quit) and Help, File becomes 1, Open 2, Quit 3 and Help
  // 4; the root's children are 1 and 4.
  void number(const DbusMenuNode& node, std::size_t parent) {
    const auto own = static_cast<std::int32_t>(numbered.size());
    // Indexed afresh rather than through a kept reference, because push_back may move the entries.
    numbered[parent].children.push_back(own);
    numbered.push_back({&node, {}});
    for (const DbusMenuNode& child : node.children) number(child, static_cast<std::size_t>(own));
  }

  // The numbers come from the other side of the bus, so negative ones and ones past the end are
  // answered with null. The result is valid only while the mutex is held.
  const Numbered* find(std::int32_t number) const {
    if (number < 0 || static_cast<std::size_t>(number) >= numbered.size()) return nullptr;
    return &numbered[static_cast<std::size_t>(number)];
  }

  static std::vector<std::pair<std::string, bus::Value>> menu_properties() {
    return {{"Version", bus::u32(3)},
            {"TextDirection", bus::string("ltr")},
            {"Status", bus::string("normal")},
            {"IconThemePath", bus::string_array({})}};
  }

  // The properties of menu item `number` (0: the root); none for a number that is no item.
  std::optional<bus::Value> properties(std::int32_t number, const std::vector<std::string>& names) {
    const Numbered* item = find(number);
    if (!item) return std::nullopt;
    std::vector<std::pair<std::string, bus::Value>> props;
    const DbusMenuNode* node = item->node;
    // A separator has no label or enabled state to report, so it is finished here.
    if (node && node->separator) {
      if (wanted(names, "type")) props.emplace_back("type", bus::string("separator"));
      if (wanted(names, "visible")) props.emplace_back("visible", bus::boolean(true));
      return bus::vardict(std::move(props));
    }
    // The root counts as a submenu even when it is empty; an item does so only when it has
    // children.
    if ((!node || !item->children.empty()) && wanted(names, "children-display")) {
      props.emplace_back("children-display", bus::string("submenu"));
    }
    // The root has no node, so it must return before the label and the enabled state are read.
    if (!node) return bus::vardict(std::move(props));
    if (wanted(names, "label")) props.emplace_back("label", bus::string(menu_label(node->label)));
    if (wanted(names, "enabled")) props.emplace_back("enabled", bus::boolean(node->enabled));
    if (wanted(names, "visible")) props.emplace_back("visible", bus::boolean(true));
    return bus::vardict(std::move(props));
  }

  // `depth` levels of children below `number` (-1: all of them).
  bus::Value layout(std::int32_t number, std::int32_t depth,
                    const std::vector<std::string>& names) {
    // `number` must exist, because find() and properties() are used unchecked: GetLayout tests the
    // first number, and the rest come from the table. Depth 1 from the root lists the top items
    // with empty child arrays, though a submenu still shows its children-display if asked for. A
    // negative depth stays -1 down to the leaves.
    std::vector<bus::Value> children;
    if (depth != 0) {
      for (const std::int32_t child : find(number)->children) {
        children.push_back(bus::variant(layout(child, depth < 0 ? -1 : depth - 1, names)));
      }
    }
    return bus::structure(
        {bus::i32(number), *properties(number, names), bus::array("v", std::move(children))});
  }

  // Arguments are indexed only after the signature has matched, which settles their number and
  // types. A call that matches nothing returns with the responder untouched.
  void call(const bus::Incoming& call, bus::Responder& responder) {
    const auto& a = call.args;
    if (call.interface == bus::kIntrospectableInterface && call.member == "Introspect") {
      return responder.reply({bus::string(std::string(kMenuXml))});
    }
    if (call.interface == bus::kPropertiesInterface) {
      return bus::answer_properties(call, responder, menu_properties(), kMenuInterface);
    }
    if (call.interface != kMenuInterface) return;
    if (call.member == "GetLayout" && call.signature == "iias") {
      // Held until the answer is built, since the layout is read through pointers into `items`.
      const std::lock_guard lock(mutex);
      const auto number = static_cast<std::int32_t>(a[0].number);
      if (!find(number)) return responder.fail(bus::kInvalidArgs, "no such menu item");
      return responder.reply(
          {bus::u32(revision),
           layout(number, static_cast<std::int32_t>(a[1].number), strings_of(a[2]))});
    }
    if (call.member == "GetGroupProperties" && call.signature == "aias") {
      const std::lock_guard lock(mutex);
      std::vector<bus::Value> out;
      const std::vector<std::string> names = strings_of(a[1]);
      for (const bus::Value& number : a[0].items) {
        // A number that is no item is left out, so a stale one does not fail the whole query.
        if (auto props = properties(static_cast<std::int32_t>(number.number), names)) {
          out.push_back(bus::structure(
              {bus::i32(static_cast<std::int32_t>(number.number)), std::move(*props)}));
        }
      }
      return responder.reply({bus::array("(ia{sv})", std::move(out))});
    }
    if (call.member == "GetProperty" && call.signature == "is") {
      const std::lock_guard lock(mutex);
      auto props = properties(static_cast<std::int32_t>(a[0].number), {a[1].str()});
      const bus::Value* value = props ? props->lookup(a[1].str()) : nullptr;
      if (!value) return responder.fail(bus::kInvalidArgs, "no such menu item property");
      // lookup() removed the variant that vardict had put around the value, and the reply's type
      // is v, so it is wrapped again.
      return responder.reply({bus::variant(*value)});
    }
    if (call.member == "Event" && call.signature == "isvu") {
      // The reply comes before the handler, so it does not depend on what the click sets off.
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
      // False means that no refresh is needed before showing: changes are announced by
      // LayoutUpdated when they happen.
      return responder.reply({bus::boolean(false)});
    }
    if (call.member == "AboutToShowGroup" && call.signature == "ai") {
      return responder.reply({bus::array("i"), bus::array("i")});
    }
  }

  void event(std::int32_t number, const std::string& kind) {
    if (kind != "clicked") return;
    Chosen handler;
    std::string id;
    {
      const std::lock_guard lock(mutex);
      const Numbered* item = find(number);
      // Only a leaf can be chosen; the root and items that open a submenu are passed over.
      if (!item || !item->node || !item->children.empty()) return;
      if (item->node->separator || !item->node->enabled) return;
      // Both are copied because the node may vanish once the mutex is released, and the handler
      // may itself call update(), which takes it.
      id = item->node->id;
      handler = chosen;
    }
    if (handler) handler(id);
  }
};

DbusMenu::DbusMenu(std::shared_ptr<bus::DesktopBus> bus, std::string path)
    : bus_(std::move(bus)), path_(std::move(path)), state_(std::make_shared<State>()) {}

DbusMenu::~DbusMenu() { served_.reset(); }

// The handler and the items are in place before the path is served, so the first call finds a
// complete menu. Serving again only replaces them; after a failure `serving_` is not set, so a
// later call tries once more.
std::expected<void, std::string> DbusMenu::serve(std::vector<DbusMenuNode> items, Chosen chosen) {
  {
    const std::lock_guard lock(state_->mutex);
    state_->chosen = std::move(chosen);
  }
  update(std::move(items));
  if (serving_) return {};
  std::shared_ptr<State> state = state_;
  auto served =
      bus_->serve(path_, false, [state](const bus::Incoming& call, bus::Responder& responder) {
        state->call(call, responder);
      });
  if (!served) return std::unexpected(served.error());
  served_ = std::move(*served);
  serving_ = true;
  return {};
}

void DbusMenu::update(std::vector<DbusMenuNode> items) {
  std::uint32_t revision = 0;
  {
    const std::lock_guard lock(state_->mutex);
    // Even a menu without items leaves the root's entry behind, so this branch runs once. It keeps
    // revision 1 and emits nothing.
    if (state_->numbered.empty()) {  // not numbered yet: the first layout
      state_->items = std::move(items);
      state_->renumber();
      return;
    }
    // Equal items keep their numbers and revision, sparing the other side a needless fetch.
    if (state_->items == items) return;
    state_->items = std::move(items);
    state_->renumber();
    revision = ++state_->revision;
  }
  // Sent after the unlock with the copied revision: the first change announces 2. The 0 names the
  // root as the parent whose layout changed, meaning the whole menu.
  bus_->emit(path_, std::string(kMenuInterface), "LayoutUpdated",
             {bus::u32(revision), bus::i32(0)});
}

}  // namespace tessary::platform
