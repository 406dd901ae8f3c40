/*
 * Builds an in-memory desktop from a JSON description and serves it through the look-source and
 * monitor interfaces. from_json() fills a single Data, which the desktop, its sources and their
 * elements then share as const. Nodes sit in one flat vector and refer to one another by index,
 * while points, focus and controller links hold ids that are resolved at lookup time. Lookups
 * build small element objects on demand, and a null pointer means that nothing was found.
 */
#include "fake_desktop/fake_desktop.hpp"

#include <chrono>
#include <map>
#include <thread>

namespace tessary::test {
namespace {

using computer::LookElement;
using computer::LookElementPtr;
using computer::RawRect;

struct Rect {
  double l = 0, t = 0, r = 0, b = 0;
  // Half-open on both axes, so a point on the edge between two adjoining rectangles belongs to one
  // of them. With [0,0,100,50], (99,49) is inside and (100,0) is not. An empty or inverted
  // rectangle holds no point.
  bool holds(double x, double y) const { return l <= x && x < r && t <= y && y < b; }
};

// One element of the description. Optional fields stay empty when the JSON lacks them, so a reader
// can tell "not reported" from false or from empty text.
struct FakeNode {
  std::string id;
  std::optional<std::int32_t> type;
  std::optional<std::string> name, help, aid, aria, class_name;
  std::optional<bool> password, offscreen;
  std::optional<RawRect> bounds;
  std::optional<std::uint64_t> hwnd;
  std::uint32_t style = 0;
  std::optional<std::uint32_t> ctrl_id, default_id;
  bool expand = false;
  // Ids, not indices: an element may name one that comes later in the JSON.
  std::vector<std::string> controls;
  // Parent and children are indices into Data::nodes, because pointers would dangle as the vector
  // grows during loading.
  std::optional<std::size_t> parent;
  std::vector<std::size_t> children;
};

struct Monitor {
  Rect rect;
  std::optional<std::uint32_t> dpi;
};

std::optional<std::int32_t> control_type_named(std::string_view name) {
  // std::less<> lets find() take the string_view without building a std::string first.
  static const std::map<std::string, std::int32_t, std::less<>> kTypes = {
      {"Button", 50000}, {"ComboBox", 50003},    {"Edit", 50004},    {"Hyperlink", 50005},
      {"List", 50008},   {"Menu", 50009},        {"MenuBar", 50010}, {"MenuItem", 50011},
      {"Pane", 50033},   {"Text", 50020},        {"ToolBar", 50021}, {"Tree", 50023},
      {"Group", 50026},  {"SplitButton", 50031}, {"Window", 50032},  {"Custom", 50025}};
  auto found = kTypes.find(name);
  if (found == kTypes.end()) return std::nullopt;
  return found->second;
}

// Takes exactly four numbers, in the order left, top, right, bottom. Anything else gives nothing,
// which the callers turn into an error.
std::optional<Rect> rect_of(const json::Value& v) {
  if (!v.is_array() || v.size() != 4) return std::nullopt;
  for (const auto& n : v) {
    if (!n.is_number()) return std::nullopt;
  }
  return Rect{v[0].get<double>(), v[1].get<double>(), v[2].get<double>(), v[3].get<double>()};
}

// A missing key and a value of the wrong kind are treated alike here and in the two helpers below:
// both read as absent.
std::optional<std::string> str_of(const json::Value& e, const char* key) {
  auto it = e.find(key);
  if (it == e.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

template <typename T>
std::optional<T> num_of(const json::Value& e, const char* key) {
  auto it = e.find(key);
  if (it == e.end() || !it->is_number()) return std::nullopt;
  return it->get<T>();
}

std::optional<bool> bool_of(const json::Value& e, const char* key) {
  auto it = e.find(key);
  if (it == e.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

// Changes only while from_json() builds it. Afterwards it is reached through pointers to const,
// which is why lookups take no lock.
struct FakeDesktop::Data {
  std::vector<Monitor> monitors;
  std::vector<FakeNode> nodes;
  std::vector<std::size_t> roots;
  // Kept in JSON order, since the first rectangle that holds a point decides.
  std::vector<std::pair<Rect, std::string>> points;
  std::optional<std::string> focused;
  std::chrono::milliseconds delay{0};

  // With duplicate ids the node added first wins.
  std::optional<std::size_t> by_id(std::string_view id) const {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].id == id) return i;
    }
    return std::nullopt;
  }
  // Compares an optional with a plain number, so a node without a handle matches no value, not
  // even 0.
  std::optional<std::size_t> by_hwnd(std::uint64_t hwnd) const {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].hwnd == hwnd) return i;
    }
    return std::nullopt;
  }
  // Point, focus, handle, default-id and DPI lookups call this first. Class name, style, dialog
  // item and the element properties answer at once.
  void wait() const {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
  }
};

namespace {

using Data = FakeDesktop::Data;

// A position in the shared Data. It keeps Data alive by itself, so it stays usable after the
// desktop and the source are gone. Two lookups of the same node give two distinct objects.
class FakeElement final : public LookElement {
 public:
  FakeElement(std::shared_ptr<const Data> data, std::size_t index)
      : data_(std::move(data)), index_(index) {}

  // Accepts an empty index so that by_id() and by_hwnd() results can be passed straight in; an
  // empty one becomes a null element.
  static LookElementPtr make(const std::shared_ptr<const Data>& data,
                             std::optional<std::size_t> index) {
    if (!index) return nullptr;
    return std::make_shared<FakeElement>(data, *index);
  }

  std::optional<std::int32_t> control_type() const override { return node().type; }
  std::optional<std::string> name() const override { return node().name; }
  std::optional<std::string> help_text() const override { return node().help; }
  std::optional<std::string> automation_id() const override { return node().aid; }
  std::optional<bool> is_password() const override { return node().password; }
  std::optional<RawRect> bounding_rectangle() const override { return node().bounds; }
  std::optional<bool> is_offscreen() const override { return node().offscreen; }
  std::optional<std::string> aria_properties() const override { return node().aria; }
  std::optional<std::uint64_t> native_window_handle() const override { return node().hwnd; }
  bool has_expand_collapse() const override { return node().expand; }
  // Ids that name no element are skipped and do not use up the limit.
  std::vector<LookElementPtr> controller_for(std::size_t limit) const override {
    std::vector<LookElementPtr> out;
    for (const auto& id : node().controls) {
      if (out.size() >= limit) break;
      if (auto e = make(data_, data_->by_id(id))) out.push_back(e);
    }
    return out;
  }
  LookElementPtr parent() const override { return make(data_, node().parent); }
  LookElementPtr first_child() const override {
    const auto& kids = node().children;
    return kids.empty() ? nullptr : make(data_, kids.front());
  }
  LookElementPtr next_sibling() const override { return sibling(+1); }
  LookElementPtr previous_sibling() const override { return sibling(-1); }

 private:
  const FakeNode& node() const { return data_->nodes[index_]; }
  LookElementPtr sibling(int step) const {
    // Top-level elements have no parent, so they count as siblings of one another.
    const auto& list = node().parent ? data_->nodes[*node().parent].children : data_->roots;
    auto at = std::find(list.begin(), list.end(), index_);
    if (at == list.end()) return nullptr;
    // The position is signed, so stepping back from the first entry gives -1 and is rejected
    // before the cast to an unsigned index. In the list [4,7,9], node 7 is at 1 and step +1 leads
    // to node 9.
    auto pos = (at - list.begin()) + step;
    if (pos < 0 || pos >= static_cast<std::ptrdiff_t>(list.size())) return nullptr;
    return make(data_, list[static_cast<std::size_t>(pos)]);
  }

  std::shared_ptr<const Data> data_;
  std::size_t index_;
};

class FakeSource final : public computer::LookSource {
 public:
  explicit FakeSource(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

  bool has_control_view_walker() const override { return true; }
  LookElementPtr element_from_point(std::int32_t x, std::int32_t y) override {
    data_->wait();
    for (const auto& [rect, id] : data_->points) {
      // The first matching rectangle ends the search even when its id names no element; the result
      // is then null.
      if (rect.holds(x, y)) return FakeElement::make(data_, data_->by_id(id));
    }
    return nullptr;
  }
  LookElementPtr focused_element() override {
    data_->wait();
    if (!data_->focused) return nullptr;
    return FakeElement::make(data_, data_->by_id(*data_->focused));
  }
  LookElementPtr element_from_handle(std::uint64_t handle) override {
    data_->wait();
    return FakeElement::make(data_, data_->by_hwnd(handle));
  }
  std::optional<std::string> class_name(std::uint64_t handle) override {
    auto at = data_->by_hwnd(handle);
    if (!at) return std::nullopt;
    return data_->nodes[*at].class_name;
  }
  std::optional<std::uint32_t> window_style(std::uint64_t handle) override {
    auto at = data_->by_hwnd(handle);
    if (!at) return std::nullopt;
    return data_->nodes[*at].style;
  }
  // The timeout argument is ignored; the configured delay stands in for a slow window.
  std::optional<std::uint32_t> default_id(std::uint64_t handle, std::chrono::nanoseconds) override {
    data_->wait();
    auto at = data_->by_hwnd(handle);
    if (!at) return std::nullopt;
    auto id = data_->nodes[*at].default_id;
    // The high word marks that a default exists and the low word carries its id, so id 1 gives
    // 0x534B0001. A window without one gives 0, and an unknown handle gives nothing.
    return id ? (0x534Bu << 16) | (*id & 0xFFFF) : 0u;
  }
  std::optional<std::uint64_t> dialog_item(std::uint64_t handle, std::uint32_t id) override {
    auto at = data_->by_hwnd(handle);
    if (!at) return std::nullopt;
    // Searches the descendants depth first with an explicit stack; the window itself is not
    // tested. The last child is popped first, so of two siblings with the same id the later one is
    // found.
    std::vector<std::size_t> pending = data_->nodes[*at].children;
    while (!pending.empty()) {
      std::size_t i = pending.back();
      pending.pop_back();
      const auto& n = data_->nodes[i];
      if (n.ctrl_id == id && n.hwnd) return n.hwnd;
      pending.insert(pending.end(), n.children.begin(), n.children.end());
    }
    return std::nullopt;
  }
  std::optional<std::uint32_t> dpi_at(std::int32_t x, std::int32_t y) override {
    data_->wait();
    for (const auto& m : data_->monitors) {
      // A monitor without a "dpi" ends the search with an empty result.
      if (m.rect.holds(x, y)) return m.dpi;
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<const Data> data_;
};

// Adds an element and then its subtree, parents before children. An error leaves the data partly
// filled, so the caller must discard it, as from_json() does.
std::expected<void, std::string> add_element(Data& data, const json::Value& e,
                                             std::optional<std::size_t> parent) {
  if (!e.is_object()) return std::unexpected("an element is not an object");
  FakeNode node;
  node.id = str_of(e, "id").value_or("");
  if (auto it = e.find("type"); it != e.end()) {
    if (it->is_number_integer()) {
      node.type = it->get<std::int32_t>();
    } else if (it->is_string()) {
      node.type = control_type_named(it->get<std::string>());
      if (!node.type) return std::unexpected("unknown control type " + it->get<std::string>());
    }
  }
  node.name = str_of(e, "name");
  node.help = str_of(e, "help");
  node.aid = str_of(e, "aid");
  node.aria = str_of(e, "aria");
  node.class_name = str_of(e, "class");
  node.password = bool_of(e, "password");
  node.offscreen = bool_of(e, "offscreen");
  node.expand = bool_of(e, "expand").value_or(false);
  if (auto it = e.find("bounds"); it != e.end()) {
    auto r = rect_of(*it);
    if (!r) return std::unexpected("bounds are not [l,t,r,b]");
    node.bounds = RawRect{r->l, r->t, r->r, r->b};
  }
  node.style = num_of<std::uint32_t>(e, "style").value_or(0);
  node.ctrl_id = num_of<std::uint32_t>(e, "ctrl_id");
  node.default_id = num_of<std::uint32_t>(e, "default_id");
  std::size_t index = data.nodes.size();
  node.hwnd = num_of<std::uint64_t>(e, "hwnd");
  // An element with a class but no handle gets one made from its index: the third node added gets
  // 0x10002.
  if (!node.hwnd && node.class_name) node.hwnd = 0x10000 + index;
  if (auto it = e.find("controls"); it != e.end() && it->is_array()) {
    for (const auto& id : *it) {
      if (id.is_string()) node.controls.push_back(id.get<std::string>());
    }
  }
  node.parent = parent;
  // Must come before the children are added: they refer to this index, and their own insertions
  // may move the vector's storage.
  data.nodes.push_back(std::move(node));
  if (parent) {
    data.nodes[*parent].children.push_back(index);
  } else {
    data.roots.push_back(index);
  }
  if (auto it = e.find("children"); it != e.end() && it->is_array()) {
    for (const auto& child : *it) {
      auto added = add_element(data, child, index);
      if (!added) return added;
    }
  }
  return {};
}

}  // namespace

// Stops at the first malformed entry and returns its message. Missing sections are simply empty.
std::expected<std::shared_ptr<FakeDesktop>, std::string> FakeDesktop::from_json(
    const json::Value& d) {
  if (!d.is_object()) return std::unexpected("the desktop is not an object");
  auto data = std::make_shared<Data>();
  if (auto it = d.find("monitors"); it != d.end() && it->is_array()) {
    for (const auto& m : *it) {
      auto r = m.is_object() && m.contains("rect") ? rect_of(m["rect"]) : std::nullopt;
      if (!r) return std::unexpected("a monitor has no rect [l,t,r,b]");
      data->monitors.push_back({*r, num_of<std::uint32_t>(m, "dpi")});
    }
  }
  if (auto it = d.find("elements"); it != d.end() && it->is_array()) {
    for (const auto& e : *it) {
      auto added = add_element(*data, e, std::nullopt);
      if (!added) return std::unexpected(added.error());
    }
  }
  if (auto it = d.find("points"); it != d.end() && it->is_array()) {
    for (const auto& p : *it) {
      auto r = p.is_object() && p.contains("rect") ? rect_of(p["rect"]) : std::nullopt;
      if (!r) return std::unexpected("a point has no rect [l,t,r,b]");
      data->points.push_back({*r, str_of(p, "id").value_or("")});
    }
  }
  // The id is not checked here; one that names no element makes focused_element() return null.
  data->focused = str_of(d, "focused");
  // A negative delay behaves like zero, because wait() sleeps only for positive values.
  data->delay = std::chrono::milliseconds(num_of<std::int64_t>(d, "delay_ms").value_or(0));
  // Uses new because the constructor is private, which make_shared cannot reach.
  return std::shared_ptr<FakeDesktop>(new FakeDesktop(std::move(data)));
}

std::unique_ptr<computer::LookSource> FakeDesktop::open() {
  return std::make_unique<FakeSource>(data_);
}

std::optional<std::vector<platform::MonitorRect>> FakeDesktop::monitor_rects() {
  std::vector<platform::MonitorRect> out;
  for (const auto& m : data_->monitors) {
    // Turns edges into position and size: [1920,0,3840,1080] becomes 1920, 0, 1920, 1080.
    out.push_back({m.rect.l, m.rect.t, m.rect.r - m.rect.l, m.rect.b - m.rect.t});
  }
  return out;
}

}  // namespace tessary::test
