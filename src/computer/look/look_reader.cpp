/*
 * Answers a look by reading the accessibility tree on a detached thread and turning elements into
 * nodes. LookReader::read claims a slot, starts the thread and polls a shared answer until the
 * deadline; the thread opens a source and runs uia_read_task, which picks the walk for the
 * target's kind. Those walks build their nodes through uia_element_read and add bounds where they
 * matter. The thread gives the slot back itself, so an abandoned look keeps its slot until the
 * platform calls return. A Point answer is checked against its first node's bounds before it is
 * handed back.
 */
#include "computer/look/look_reader.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"
#include "computer/look/look_rules.hpp"
#include "computer/tools/text_match.hpp"

namespace tessary::computer {
namespace {

namespace asio = boost::asio;

// The high 16 bits of a default_id answer that names a button; the low 16 bits then hold its item
// identifier. 0x534B0001 names item 1.
constexpr std::uint32_t kHasDefaultId = 0x534B;
constexpr std::uint32_t kMultiLineStyle = 0x0004;
// A window up to this many parents above the focused element is still found.
constexpr int kWindowSteps = 12;
constexpr int kSendNearAncestors = 4;
constexpr int kSendNearLevels = 4;
// Counted over one whole search, across ancestors and levels, not per ancestor.
constexpr std::size_t kSendNearVisits = 240;
constexpr std::size_t kChildLimit = 24;
constexpr std::size_t kSiblingLimit = 23;
// Siblings and their children draw on this together.
constexpr std::size_t kSiblingBudget = 64;
constexpr std::size_t kControlledLimit = 8;
constexpr double kDefaultBoxLimit = 360;

// Counts decoded characters, not bytes, so the cut never splits a UTF-8 sequence: a limit of 2 on
// "é€x" keeps the first 5 bytes.
std::string cut_chars(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < limit; ++count) {
    text::utf8_decode_at(text, pos);
  }
  return std::string(text.substr(0, pos));
}

// Blank is judged after the cut, so text that starts with 256 white space characters adds nothing.
// Absent text adds nothing either.
void keep_text(const std::optional<std::string>& text, std::vector<std::string>& into) {
  if (!text) return;
  std::string cut = cut_chars(*text, kLookTextMaxChars);
  if (!text::trim_white_space(cut).empty()) into.push_back(std::move(cut));
}

// A failed read becomes 0, which equals none of the kControl constants, so such an element takes
// the path of an unlisted type.
std::int32_t control_type_of(const LookElement& element) {
  return element.control_type().value_or(0);
}

// The element's children in order, at most `limit`.
std::vector<LookElementPtr> children_of(const LookElement& element, std::size_t limit) {
  std::vector<LookElementPtr> out;
  // segmented_code passes 0 when the sibling itself used the last of its budget; then not even the
  // first child is fetched.
  if (limit == 0) return out;
  for (LookElementPtr child = element.first_child(); child && out.size() < limit;
       child = child->next_sibling()) {
    out.push_back(child);
  }
  return out;
}

// The widest a code box may be, in pixels: 72 at 96 DPI, scaled by the monitor under the box's
// centre. The scale is held between 1 and 5, so 192 DPI gives 144 and the result never passes 360,
// which is also the answer when the bounds or the DPI are unknown.
double box_limit(LookSource& source, const std::optional<LookBounds>& bounds) {
  if (!bounds) return kDefaultBoxLimit;
  auto cx = static_cast<std::int32_t>((bounds->left + bounds->right) / 2);
  auto cy = static_cast<std::int32_t>((bounds->top + bounds->bottom) / 2);
  auto dpi = source.dpi_at(cx, cy);
  if (!dpi || *dpi == 0) return kDefaultBoxLimit;
  return std::round(72.0 * std::min(std::max(*dpi / 96.0, 1.0), 5.0));
}

// Narrow, and at least two thirds as tall as wide. With a limit of 72, 40x48 passes (144 >= 80)
// and 120x48 fails on width; 60x30 fails on shape (90 < 120).
bool box_shaped(std::int64_t width, std::int64_t height, double limit) {
  return width > 0 && height > 0 && static_cast<double>(width) <= limit && 3 * height >= 2 * width;
}

// Whether the element sits among more than three narrow edit boxes: a code split into boxes.
bool segmented_code(LookSource& source, const LookElementPtr& element, const LookNode& first) {
  double limit = box_limit(source, first.bounds);
  LookElementPtr parent = element->parent();
  std::vector<LookBounds> rects;
  // An IP address control is a row of narrow edits too, so its fields must not be counted as code
  // boxes.
  if (parent && !is_ip_address_control(source, *parent)) {
    rects = edit_rects_collect(children_of(*parent, kChildLimit));
  }
  // Each box, or each group of boxes, may have a parent of its own. With too few boxes under this
  // parent, the children of the parent's siblings are searched as well.
  if (rects.size() <= 3 && parent && parent->parent()) {
    std::vector<LookElementPtr> siblings;
    LookElementPtr before = parent->previous_sibling();
    LookElementPtr after = parent->next_sibling();
    // Takes one sibling before and one after in turn, so the limit keeps the nearest on both
    // sides. When one side runs out, the other fills the rest.
    while ((before || after) && siblings.size() < kSiblingLimit) {
      if (before) {
        siblings.push_back(before);
        before = before->previous_sibling();
      }
      if (after && siblings.size() < kSiblingLimit) {
        siblings.push_back(after);
        after = after->next_sibling();
      }
    }
    // Each sibling costs one and each child fetched costs one. Siblings with five children cost 6,
    // so ten of them leave 4; the eleventh takes one and may fetch just three children.
    std::size_t budget = kSiblingBudget;
    std::vector<LookElementPtr> gathered;
    for (const auto& sibling : siblings) {
      if (budget == 0) break;
      --budget;
      if (is_ip_address_control(source, *sibling)) continue;
      auto children = children_of(*sibling, std::min(kChildLimit, budget));
      budget -= children.size();
      gathered.insert(gathered.end(), children.begin(), children.end());
    }
    auto more = edit_rects_collect(gathered);
    rects.insert(rects.end(), more.begin(), more.end());
  }
  // Without bounds of its own the element cannot be shown to be a box, whatever its neighbours
  // look like.
  if (!first.bounds) return false;
  std::int64_t h = first.bounds->bottom - first.bounds->top;
  std::int64_t w = first.bounds->right - first.bounds->left;
  if (h < 1 || w < 1 || !box_shaped(w, h, limit)) return false;
  // The element is itself a child of its parent, so it normally counts here too: four boxes in all
  // are enough and three are not.
  auto boxes = std::ranges::count_if(rects, [&](const LookBounds& r) {
    return box_shaped(r.right - r.left, r.bottom - r.top, limit);
  });
  return boxes > 3;
}

// Climbs from the focused element and searches below each ancestor breadth first, so buttons near
// the focus come first. A higher ancestor's search covers the lower ones again; comparing whole
// nodes drops those repeats. `focused` must not be null.
std::vector<LookNode> send_near_buttons(LookSource& source, const LookElementPtr& focused) {
  std::vector<LookNode> found;
  std::size_t visited = 0;
  LookElementPtr ancestor = focused;
  for (int step = 0; step < kSendNearAncestors; ++step) {
    ancestor = ancestor->parent();
    if (!ancestor) break;
    std::vector<LookElementPtr> level = children_of(*ancestor, SIZE_MAX);
    for (int depth = 0; depth < kSendNearLevels && !level.empty(); ++depth) {
      std::vector<LookElementPtr> next;
      for (const auto& element : level) {
        // Elements met again under a higher ancestor count again. Running out returns what has
        // been found so far.
        if (++visited > kSendNearVisits) return found;
        std::int32_t type = control_type_of(*element);
        // Skipping the element here also leaves its children out of the next level, so buttons
        // inside menus and toolbars are not reached.
        if (type == kControlMenu || type == kControlMenuBar || type == kControlToolBar) continue;
        if (type == kControlButton) {
          LookNode node = uia_element_read(source, *element);
          // Set before the comparison below, so two buttons with the same text at different places
          // both stay.
          node.bounds = uia_bounds_read(*element);
          // A failed read counts as on screen; the bounds must still enclose some area.
          bool on_screen = !element->is_offscreen().value_or(false);
          bool boxed = node.bounds && node.bounds->left < node.bounds->right &&
                       node.bounds->top < node.bounds->bottom;
          if (on_screen && boxed && std::ranges::find(found, node) == found.end()) {
            found.push_back(std::move(node));
          }
          continue;
        }
        // The children of the deepest level would not be visited, so they are not fetched.
        if (depth + 1 < kSendNearLevels) {
          auto children = children_of(*element, SIZE_MAX);
          next.insert(next.end(), children.begin(), children.end());
        }
      }
      level = std::move(next);
    }
    // Checked after the search, so the window's own content is covered but nothing above the
    // window is.
    if (control_type_of(*ancestor) == kControlWindow) break;
  }
  return found;
}

// Finds the window around the focus, asks it for its default button's identifier and walks the
// element of that child window. An empty result means that no default button was found;
// uia_read_task reports it as a Read without nodes, not as a failure.
std::vector<LookNode> default_button(LookSource& source, const LookElementPtr& focused,
                                     std::chrono::steady_clock::time_point deadline) {
  if (!source.has_control_view_walker()) return {};
  LookElementPtr window = focused;
  for (int step = 0; window && control_type_of(*window) != kControlWindow; ++step) {
    if (step == kWindowSteps) return {};
    window = window->parent();
  }
  if (!window) return {};
  auto handle = window->native_window_handle();
  if (!handle || *handle == 0) return {};
  // Opening the source and finding the window have used part of the time. Clamping at zero keeps
  // the wait from going negative once the deadline has passed.
  auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::nanoseconds(0));
  auto answer = source.default_id(*handle, left);
  if (!answer || (*answer >> 16) != kHasDefaultId) return {};
  auto child = source.dialog_item(*handle, *answer & 0xFFFF);
  if (!child || *child == 0) return {};
  LookElementPtr button = source.element_from_handle(*child);
  if (!button) return {};
  return uia_walk(source, button);
}

std::string bounds_text(const std::optional<LookBounds>& b) {
  if (!b) return "none";
  return fmt::format("({},{})-({},{})", b->left, b->top, b->right, b->bottom);
}

// Linux takes at most 15 characters here, and a longer name is refused; "tessary-look" has 12.
void set_thread_name(const char* name) { pthread_setname_np(pthread_self(), name); }

// Shared by every reader in the process, so the warning about missing trust is logged once and not
// on each look. Atomic because readers may run on different threads.
std::atomic<bool> untrusted_noted{false};

}  // namespace

// The first matching entry wins. An entry without '=' is skipped, and the split is at the first
// '=', so "haspopup=a=b" yields "a=b". An entry with nothing after '=' yields an empty string, not
// an absent value.
std::optional<std::string> aria_property(std::string_view properties, std::string_view key) {
  while (true) {
    std::size_t end = properties.find(';');
    std::string_view entry = properties.substr(0, end);
    std::size_t eq = entry.find('=');
    if (eq != std::string_view::npos &&
        text::ascii_iequal(text::trim_white_space(entry.substr(0, eq)), key)) {
      return std::string(text::trim_white_space(entry.substr(eq + 1)));
    }
    if (end == std::string_view::npos) return std::nullopt;
    properties.remove_prefix(end + 1);
  }
}

std::optional<std::pair<std::uint64_t, std::string>> native_class_name(LookSource& source,
                                                                       const LookElement& element) {
  auto handle = element.native_window_handle();
  if (!handle || *handle == 0) return std::nullopt;
  auto name = source.class_name(*handle);
  if (!name || name->empty()) return std::nullopt;
  return std::pair{*handle, std::move(*name)};
}

bool is_ip_address_control(LookSource& source, const LookElement& element) {
  auto native = native_class_name(source, element);
  return native && text::ascii_iequal(native->second, "SysIPAddress32");
}

// Rounds outward so the result covers the whole rectangle: left 1.5 and right 10.2 become 1 and
// 11. A zero width or height is kept; a negative one is refused.
std::optional<LookBounds> uia_bounds_read(const LookElement& element) {
  auto rect = element.bounding_rectangle();
  if (!rect) return std::nullopt;
  double x = rect->left;
  double y = rect->top;
  double width = rect->right - rect->left;
  double height = rect->bottom - rect->top;
  // Checked before the casts below, since converting NaN or infinity to an integer is undefined.
  // Width and height are tested too, because finite edges can still overflow when subtracted.
  for (double v : {x, y, width, height}) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  if (width < 0 || height < 0) return std::nullopt;
  return LookBounds{static_cast<std::int64_t>(std::floor(x)),
                    static_cast<std::int64_t>(std::floor(y)),
                    static_cast<std::int64_t>(std::ceil(x + width)),
                    static_cast<std::int64_t>(std::ceil(y + height))};
}

// Other types map straight to a name; an edit is settled from two sources. ARIA multiline "true"
// wins, then the native window's style, then ARIA "false", and "edit" means neither could tell. A
// native multi-line edit marked multiline=false is therefore a textarea.
std::string uia_role_name(LookSource& source, const LookElement& element) {
  switch (control_type_of(element)) {
    case kControlButton:
      return "button";
    case kControlComboBox:
      return "combobox";
    case kControlHyperlink:
      return "hyperlink";
    case kControlList:
      return "list";
    case kControlMenu:
      return "menu";
    case kControlMenuItem:
      return "menuitem";
    case kControlTree:
      return "tree";
    case kControlSplitButton:
      return "splitbutton";
    case kControlEdit:
      break;
    default:
      return "other";
  }
  enum class Lines { kUnknown, kSingle, kMulti } lines = Lines::kUnknown;
  if (auto native = native_class_name(source, element)) {
    std::string lower;
    for (char c : native->second)
      lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    // The low style bits mean different things for different window classes, so the multi-line bit
    // is read just for these. Other classes leave the question to ARIA.
    if (lower == "edit" || lower.starts_with("richedit")) {
      // A failed style read counts as no bits set, so the edit is taken as single-line.
      auto style = source.window_style(native->first).value_or(0);
      lines = (style & kMultiLineStyle) != 0 ? Lines::kMulti : Lines::kSingle;
    }
  }
  auto properties = element.aria_properties();
  auto multiline = properties ? aria_property(*properties, "multiline") : std::nullopt;
  if (multiline) {
    if (*multiline == "true") return "textarea";
    if (lines == Lines::kSingle) return "textfield";
    if (lines == Lines::kMulti) return "textarea";
    if (*multiline == "false") return "textfield";
    return "edit";
  }
  if (lines == Lines::kSingle) return "textfield";
  if (lines == Lines::kMulti) return "textarea";
  return "edit";
}

// Failed reads leave their part of the node empty or false rather than failing the look. Bounds
// are left unset; callers that need them add them.
LookNode uia_element_read(LookSource& source, const LookElement& element) {
  LookNode node;
  auto name = element.name();
  auto help = element.help_text();
  auto aid = element.automation_id();
  node.secure = element.is_password().value_or(false);
  node.role = uia_role_name(source, element);
  if (node.role == "splitbutton" || node.role == "menuitem" || node.role == "button") {
    bool pattern = element.has_expand_collapse();
    std::vector<std::string> controlled;
    // The controlled elements matter just as evidence for an expand-collapse popup, so without the
    // pattern they are not fetched.
    if (pattern) {
      for (const auto& other : element.controller_for(kControlledLimit)) {
        if (other) controlled.push_back(uia_role_name(source, *other));
      }
    }
    auto properties = element.aria_properties();
    auto haspopup = properties ? aria_property(*properties, "haspopup") : std::nullopt;
    static constexpr std::string_view kPopupValues[] = {"listbox", "menu", "tree", "grid", "true"};
    // A listed value settles it. Any other, "false" included, falls through to the pattern, so a
    // button with haspopup=false that expands and controls a list still has a popup.
    if (haspopup && std::ranges::find(kPopupValues, *haspopup) != std::end(kPopupValues)) {
      node.popup = true;
    } else if (pattern) {
      node.popup = std::ranges::any_of(controlled, [](const std::string& role) {
        return role == "menu" || role == "list" || role == "tree";
      });
    }
  }
  // Looks at the full texts, before keep_text cuts them, so words past the cut can still mark a
  // code field.
  for (const auto* text : {&name, &help, &aid}) {
    if (*text && one_time_code_name(**text)) node.code = true;
  }
  keep_text(name, node.names);
  keep_text(help, node.hints);
  keep_text(aid, node.hints);
  return node;
}

std::vector<LookBounds> edit_rects_collect(std::span<const LookElementPtr> elements) {
  std::vector<LookBounds> out;
  for (const auto& element : elements) {
    if (!element || control_type_of(*element) != kControlEdit) continue;
    if (auto bounds = uia_bounds_read(*element)) out.push_back(*bounds);
  }
  return out;
}

std::vector<LookNode> uia_walk(LookSource& source, const LookElementPtr& element) {
  std::vector<LookNode> nodes;
  LookNode first = uia_element_read(source, *element);
  first.bounds = uia_bounds_read(*element);
  // Without a walker there are no parents or siblings to read, so the element stands alone and the
  // box test is skipped.
  if (!source.has_control_view_walker()) {
    nodes.push_back(std::move(first));
    return nodes;
  }
  // The box test reads many neighbours, so it runs last: just for text inputs whose own texts did
  // not already mark them.
  if (is_text_input_role(first.role) && !first.code && segmented_code(source, element, first)) {
    first.code = true;
  }
  nodes.push_back(std::move(first));
  LookElementPtr up = element;
  for (int i = 0; i < 2; ++i) {
    up = up->parent();
    if (!up) break;
    nodes.push_back(uia_element_read(source, *up));
  }
  return nodes;
}

// None means there was no element to start from, which read turns into Unavailable. A Read without
// nodes means the search ran and found nothing, or had no walker.
std::optional<LookResult> uia_read_task(LookSource& source, const LookTarget& target,
                                        std::chrono::steady_clock::time_point deadline) {
  if (!source.trusted()) return LookResult::untrusted();
  switch (target.kind) {
    case LookTarget::Kind::kPoint: {
      auto element = source.element_from_point(static_cast<std::int32_t>(target.x),
                                               static_cast<std::int32_t>(target.y));
      if (!element) return std::nullopt;
      return LookResult::read(uia_walk(source, element));
    }
    case LookTarget::Kind::kFocused: {
      auto element = source.focused_element();
      if (!element) return std::nullopt;
      return LookResult::read(uia_walk(source, element));
    }
    case LookTarget::Kind::kDefaultButton: {
      auto element = source.focused_element();
      if (!element) return std::nullopt;
      return LookResult::read(default_button(source, element, deadline));
    }
    case LookTarget::Kind::kSendNear: {
      auto element = source.focused_element();
      if (!element) return std::nullopt;
      if (!source.has_control_view_walker()) return LookResult::read({});
      return LookResult::read(send_near_buttons(source, element));
    }
  }
  return std::nullopt;
}

// How often a look checks whether its thread has answered.
constexpr std::chrono::milliseconds kLookPoll{2};

// Held by each look thread as well as by the reader, so a thread that finishes after the reader is
// destroyed can still give its slot back.
struct LookReader::Slots {
  std::atomic<std::size_t> busy{0};
  std::size_t limit = kLookThreads;
};

LookReader::LookReader(std::shared_ptr<LookPlatform> platform, std::size_t threads)
    : platform_(std::move(platform)), slots_(std::make_shared<Slots>()) {
  // With a limit of 0 no look could ever start, so at least one is allowed.
  slots_->limit = std::max<std::size_t>(threads, 1);
}

asio::awaitable<LookResult> LookReader::read(LookTarget target) {
  if (!platform_) co_return LookResult::unavailable();
  std::size_t busy = slots_->busy.load();
  do {
    // A failed exchange reloads `busy`, so the limit is tested again on each turn and two looks
    // starting together cannot both take the last slot.
    if (busy >= slots_->limit) co_return LookResult::unavailable();
  } while (!slots_->busy.compare_exchange_weak(busy, busy + 1));

  auto executor = co_await asio::this_coro::executor;
  // The look's answer is handed over in plain shared memory, never through anything bound to
  // the io_context: the thread outlives an abandoned look and may answer after the runtime is
  // gone. The look polls for it until the deadline.
  struct Answer {
    std::mutex mutex;
    // The outer optional says whether the thread has answered, the inner one whether the look
    // succeeded. A failed look thus ends the polling at once instead of running to the deadline.
    std::optional<std::optional<LookResult>> value;
  };
  auto answer_slot = std::make_shared<Answer>();
  const auto deadline = std::chrono::steady_clock::now() + kLookDeadline;
  // The thread holds the platform, the slot and the answer.
  std::thread([platform = platform_, slots = slots_, answer_slot, target, deadline] {
    set_thread_name("tessary-look");
    std::optional<LookResult> result;
    // The source lives just for this statement: it is opened, used and released on this thread,
    // before the answer is published.
    if (auto source = platform->open()) result = uia_read_task(*source, target, deadline);
    {
      std::lock_guard lock(answer_slot->mutex);
      answer_slot->value.emplace(std::move(result));
    }
    // Comes after the answer is stored, so a new look started right away may for a moment still
    // find this slot taken.
    slots->busy.fetch_sub(1);
  }).detach();

  std::optional<LookResult> answer;
  asio::steady_timer timer(executor);
  for (;;) {
    {
      // The lock ends with this block, before the co_await below; holding it while suspended could
      // block the look thread.
      std::lock_guard lock(answer_slot->mutex);
      if (answer_slot->value) {
        answer = std::move(*answer_slot->value);
        break;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    // Tested after the slot, so an answer that arrived during the last wait is still used.
    if (now >= deadline) co_return LookResult::unavailable();
    timer.expires_at(std::min(deadline, now + kLookPoll));
    // as_tuple returns the error as a value, so a cancelled timer ends the look as Unavailable
    // instead of throwing.
    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited == asio::error::operation_aborted) co_return LookResult::unavailable();
  }
  if (!answer) co_return LookResult::unavailable();
  LookResult result = std::move(*answer);
  if (result.kind == LookResult::Kind::kUntrusted) {
    if (!untrusted_noted.exchange(true)) {
      log::warn(kLookLogTarget,
                "computer: look unreadable, accessibility not trusted (clicks go, typing and "
                "Return wait)");
    }
    co_return result;
  }
  if (target.kind == LookTarget::Kind::kPoint && !result.nodes.empty()) {
    const LookNode& first = result.nodes.front();
    const auto& b = first.bounds;
    // Both edges are inclusive with a pixel to spare: for a box from 100 to 200, x from 99 to 201
    // passes and 98 does not. Missing bounds count as a miss.
    bool inside = b && b->left - 1 <= target.x && target.x <= b->right + 1 &&
                  b->top - 1 <= target.y && target.y <= b->bottom + 1;
    if (!inside) {
      if (log::enabled(log::Level::kWarn, kLookLogTarget)) {
        log::warn(kLookLogTarget, "computer: look_mismatch point=({},{}) role={} bounds={}",
                  target.x, target.y, role_normalise(first.role), bounds_text(b));
      }
      // The nodes go along with the mismatch, so the caller can still see what was read.
      co_return LookResult::mismatch(std::move(result.nodes));
    }
  }
  co_return result;
}

}  // namespace tessary::computer
