/*
 * Turns the JSON arguments of a tool call into NativeAction values, or into an error sentence.
 * Without an "actions" member the whole object goes to single_action, which reads action names and
 * coordinate arrays; with one, each element goes to list_item, which reads type names and separate
 * x and y members. One bad element rejects the whole list, and one scroll element can become two
 * actions. Key text is only checked and joined there; the last two functions separately rewrite
 * such text into lower-case combinations.
 */
#include "computer/tools/native/native_action.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "base/text/unicode.hpp"
#include "computer/tools/tool_result.hpp"

namespace tessary::computer {
namespace {

using Kind = NativeAction::Kind;
using Parsed = std::expected<NativeAction, std::string>;

constexpr std::string_view kHoldingKeys =
    "Holding keys while clicking is not available on the person's Mac. Click, then use key.";
constexpr std::string_view kClaudeShaped =
    "a list of actions takes no Claude-shaped item: send one action per call, {action: "
    "'left_click', coordinate: [x, y]}.";
constexpr std::string_view kNamesItselfTwice =
    "an action names itself once: use action or type, not both. send one action per call, "
    "{action: 'left_click', coordinate: [x, y]}.";

const auto member = tool_arg_member;

// A clamped whole number: any JSON integer, raised to `low` and capped at `high`.
std::optional<std::uint64_t> clamped(const json::Value* v, std::uint64_t low, std::uint64_t high) {
  // Missing and non-integer values give nullopt, which leaves the default to the caller.
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  // Unsigned values are read as such, since the largest of them do not fit the signed type used
  // below.
  if (v->is_number_unsigned()) return std::clamp(v->get<std::uint64_t>(), low, high);
  auto n = v->get<std::int64_t>();
  // Tested while still signed: a negative number cast to unsigned would become huge and end at
  // high. With the range 1 to 16, -5 gives 1.
  if (n < static_cast<std::int64_t>(low)) return low;
  return std::min(static_cast<std::uint64_t>(n), high);
}

// Counts characters rather than bytes, since each decode moves pos past a whole one, so the cut
// never splits a multi-byte character.
std::string name_cut(std::string_view name, std::size_t chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; pos < name.size() && n < chars; ++n) text::utf8_decode_at(name, pos);
  return std::string(name.substr(0, pos));
}

std::string unknown_action(std::string_view name) {
  return fmt::format("unknown action \"{}\".", name_cut(name, 40));
}

// Folds missing, wrongly typed and empty into one result, so callers need only one check for all
// three.
std::string str_or_empty(const json::Value* v) {
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// For clicks and scrolls, "text" means keys held down meanwhile. White space alone counts as no
// key.
bool holds_keys(const json::Value& args) {
  const json::Value* t = member(args, "text");
  return t != nullptr && t->is_string() && !text::trim_white_space(t->get<std::string>()).empty();
}

// [x, y] of whole numbers of at least 0.
std::optional<std::pair<std::uint64_t, std::uint64_t>> coordinate(const json::Value* v) {
  if (v == nullptr || !v->is_array() || v->size() != 2) return std::nullopt;
  auto x = tool_arg_whole(&(*v)[0]);
  auto y = tool_arg_whole(&(*v)[1]);
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

// A path point: {"x","y"} or an array whose first two items are whole numbers.
std::optional<std::pair<std::uint64_t, std::uint64_t>> path_point(const json::Value& v) {
  if (v.is_object()) {
    auto x = tool_arg_whole(member(v, "x"));
    auto y = tool_arg_whole(member(v, "y"));
    if (x && y) return std::pair{*x, *y};
    return std::nullopt;
  }
  if (v.is_array() && v.size() >= 2) {
    auto x = tool_arg_whole(&v[0]);
    auto y = tool_arg_whole(&v[1]);
    if (x && y) return std::pair{*x, *y};
  }
  return std::nullopt;
}

// Makes the lookup form used by keypress_key: "Arrow-Up" and "arrow up" both become "ARROWUP".
// Underscores stay.
std::string upper_stripped(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == ' ' || c == '-') continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  }
  return out;
}

// Only the lookup uses the stripped form. A key without a table entry comes back trimmed but
// otherwise as written, so "Ctrl" stays "Ctrl".
std::string keypress_key(std::string_view raw) {
  std::string_view key = text::trim_white_space(raw);
  // The left names must be upper case without spaces or hyphens, or they can never equal the
  // lookup form.
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"ESC", "escape"},         {"DEL", "delete"},     {"WIN", "cmd"},
      {"ENTER", "return"},       {"RETURN", "return"},  {"ARROWUP", "up"},
      {"ARROWDOWN", "down"},     {"ARROWLEFT", "left"}, {"ARROWRIGHT", "right"},
      {"BACKSPACE", "backspace"}};
  std::string lookup = upper_stripped(key);
  for (const auto& [from, to] : kTable) {
    if (from == lookup) return std::string(to);
  }
  return std::string(key);
}

// Signed scroll steps of a scroll_x or scroll_y value.
std::int64_t scroll_steps(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return 0;
  double d = v->get<double>();
  // Zero, infinity and NaN count as no scrolling; the last two could not be turned into a whole
  // number of steps.
  if (d == 0 || !std::isfinite(d)) return 0;
  // A hundred units make one step: 250 rounds to 3, 10 rounds to 0 and is raised to 1, and -4000
  // is capped at 20 and returned as -20. Any nonzero finite value thus scrolls at least once.
  double steps = std::clamp(std::round(std::fabs(d) / 100.0), 1.0, 20.0);
  return d < 0 ? -static_cast<std::int64_t>(steps) : static_cast<std::int64_t>(steps);
}

// Fields that a branch does not set afterwards keep the defaults of NativeAction.
NativeAction make(Kind kind) {
  NativeAction a;
  a.kind = kind;
  return a;
}

// Parses one element of a list. The checks for the other dialect come first, so an element in the
// single-call form gets advice on how to send it rather than a complaint about one missing member.
std::expected<std::vector<NativeAction>, std::string> list_item(const json::Value& item) {
  const bool object = item.is_object();
  if (object) {
    const bool has_type = member(item, "type") != nullptr;
    const bool has_action = member(item, "action") != nullptr;
    if (has_type && has_action) return std::unexpected(std::string(kNamesItselfTwice));
    // Names that only single_action knows. The five that both dialects share, screenshot, wait,
    // type, scroll and double_click, must stay out, or valid list items would be refused.
    static constexpr std::string_view kSingleOnly[] = {
        "zoom",         "cursor_position", "mouse_move",      "left_click",      "right_click",
        "middle_click", "triple_click",    "left_click_drag", "left_mouse_down", "left_mouse_up",
        "key",          "hold_key"};
    const json::Value* type = member(item, "type");
    bool single_only =
        type != nullptr && type->is_string() &&
        std::ranges::find(kSingleOnly, type->get<std::string>()) != std::end(kSingleOnly);
    bool claude_members = false;
    // Catches the shared names in the single-call form, such as a "scroll" with
    // "scroll_direction", which the name test lets through.
    for (const char* key : {"coordinate", "start_coordinate", "scroll_direction", "region"}) {
      if (member(item, key) != nullptr) claude_members = true;
    }
    if ((has_action && !has_type) || single_only || claude_members) {
      return std::unexpected(std::string(kClaudeShaped));
    }
  }
  std::string type = str_or_empty(member(item, "type"));
  // Gives both numbers or nothing, so no action is built from half a position.
  auto xy = [&]() -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    auto x = tool_arg_whole(member(item, "x"));
    auto y = tool_arg_whole(member(item, "y"));
    if (!x || !y) return std::nullopt;
    return std::pair{*x, *y};
  };
  std::vector<NativeAction> out;
  if (type == "screenshot") {
    out.push_back(make(Kind::kScreenshot));
  } else if (type == "wait") {
    out.push_back(make(Kind::kWait));
  } else if (type == "move") {
    auto p = xy();
    if (!p) return std::unexpected("move needs x and y in pixels of your latest screenshot.");
    NativeAction a = make(Kind::kMouseMove);
    std::tie(a.x, a.y) = *p;
    out.push_back(a);
  } else if (type == "click") {
    const json::Value* keys = member(item, "keys");
    // An empty array means that no key is held, and the click goes on.
    if (keys != nullptr && keys->is_array() && !keys->empty()) {
      return std::unexpected(std::string(kHoldingKeys));
    }
    NativeAction a = make(Kind::kClick);
    const json::Value* button = member(item, "button");
    // Without a string here the action keeps its default button; a string outside the known names
    // is refused rather than replaced.
    if (button != nullptr && button->is_string()) {
      std::string b = button->get<std::string>();
      if (b == "left" || b == "right") {
        a.button = b;
      } else if (b == "middle" || b == "wheel") {
        a.button = "middle";
      } else {
        return std::unexpected(
            fmt::format("click button \"{}\" is not supported.", name_cut(b, 20)));
      }
    }
    auto p = xy();
    if (!p) return std::unexpected("click needs x and y in pixels of your latest screenshot.");
    std::tie(a.x, a.y) = *p;
    out.push_back(a);
  } else if (type == "double_click") {
    auto p = xy();
    if (!p) {
      return std::unexpected("double_click needs x and y in pixels of your latest screenshot.");
    }
    NativeAction a = make(Kind::kClick);
    std::tie(a.x, a.y) = *p;
    a.count = 2;
    out.push_back(a);
  } else if (type == "drag") {
    const json::Value* path = member(item, "path");
    std::optional<std::pair<std::uint64_t, std::uint64_t>> from, to;
    // Only the two ends of the path count: points (0,0), (5,5) and (9,2) give a drag from (0,0) to
    // (9,2). At least two items are needed, so front and back are different elements.
    if (path != nullptr && path->is_array() && path->size() > 1) {
      from = path_point(path->front());
      to = path_point(path->back());
    }
    if (!from || !to) return std::unexpected("drag needs a path of at least two points.");
    NativeAction a = make(Kind::kLeftClickDrag);
    std::tie(a.x, a.y) = *from;
    std::tie(a.to_x, a.to_y) = *to;
    out.push_back(a);
  } else if (type == "scroll") {
    auto p = xy();
    if (!p) return std::unexpected("scroll needs x and y in pixels of your latest screenshot.");
    std::int64_t across = scroll_steps(member(item, "scroll_x"));
    std::int64_t down = scroll_steps(member(item, "scroll_y"));
    if (across == 0 && down == 0) return std::unexpected("scroll needs scroll_x or scroll_y.");
    // Both axes may be set, and the vertical scroll then comes first. With scroll_x 250 and
    // scroll_y -100 the result is up by 1, then right by 3, both at the same point.
    if (down != 0) {
      NativeAction a = make(Kind::kScroll);
      std::tie(a.x, a.y) = *p;
      a.direction = down < 0 ? "up" : "down";
      a.amount = static_cast<std::uint64_t>(std::abs(down));
      out.push_back(a);
    }
    if (across != 0) {
      NativeAction a = make(Kind::kScroll);
      std::tie(a.x, a.y) = *p;
      a.direction = across > 0 ? "right" : "left";
      a.amount = static_cast<std::uint64_t>(std::abs(across));
      out.push_back(a);
    }
  } else if (type == "keypress") {
    const json::Value* keys = member(item, "keys");
    std::vector<std::string> parts;
    if (keys != nullptr && keys->is_array()) {
      for (const auto& k : *keys) {
        // Items that are not strings are skipped, so the limit of 1 to 5 applies to the strings
        // found.
        if (k.is_string()) parts.push_back(keypress_key(k.get<std::string>()));
      }
    }
    if (parts.empty() || parts.size() > 5) return std::unexpected("keypress needs 1 to 5 keys.");
    NativeAction a = make(Kind::kKey);
    // Only names in the keypress_key table are changed here: "CTRL" and "ESC" join to
    // "CTRL+escape".
    a.text = fmt::format("{}", fmt::join(parts, "+"));
    out.push_back(a);
  } else if (type == "type") {
    std::string text = str_or_empty(member(item, "text"));
    // The text is not trimmed, so a single space is valid input to type.
    if (text.empty()) return std::unexpected("type needs text.");
    NativeAction a = make(Kind::kType);
    a.text = std::move(text);
    out.push_back(a);
  } else {
    return std::unexpected(unknown_action(type));
  }
  return out;
}

// Parses the form with one action per call. Refusals name the member that is needed, so the caller
// can correct the call from the message alone.
Parsed single_action(const json::Value& args) {
  std::string action = str_or_empty(member(args, "action"));
  const std::string needs_coordinate = fmt::format(
      "{} needs `coordinate`: [x, y] in pixels of your latest screenshot.", name_cut(action, 40));
  // The five click names differ only in button and count, so they share this path. Held keys are
  // refused before the position is looked at.
  auto click = [&](std::string button, std::uint32_t count) -> Parsed {
    if (holds_keys(args)) return std::unexpected(std::string(kHoldingKeys));
    auto p = coordinate(member(args, "coordinate"));
    if (!p) return std::unexpected(needs_coordinate);
    NativeAction a = make(Kind::kClick);
    std::tie(a.x, a.y) = *p;
    a.button = std::move(button);
    a.count = count;
    return a;
  };
  if (action == "screenshot") return make(Kind::kScreenshot);
  if (action == "zoom") {
    const json::Value* region = member(args, "region");
    std::vector<std::uint64_t> v;
    if (region != nullptr && region->is_array()) {
      for (const auto& item : *region) {
        if (auto n = tool_arg_whole(&item)) v.push_back(*n);
      }
    }
    // The size is tested first, which keeps the four index reads within the vector. The strict
    // comparisons refuse a region without area, such as [10, 10, 10, 50].
    if (v.size() != 4 || v[0] >= v[2] || v[1] >= v[3]) {
      return std::unexpected("zoom needs `region`: [x0, y0, x1, y1] with x1 > x0 and y1 > y0.");
    }
    NativeAction a = make(Kind::kZoom);
    a.x0 = v[0];
    a.y0 = v[1];
    a.x1 = v[2];
    a.y1 = v[3];
    return a;
  }
  if (action == "wait") {
    NativeAction a = make(Kind::kWait);
    const json::Value* d = member(args, "duration");
    // A missing or non-numeric duration becomes one second; a number is passed on as given.
    a.seconds = d != nullptr && d->is_number() ? d->get<double>() : 1.0;
    return a;
  }
  if (action == "type") {
    std::string text = str_or_empty(member(args, "text"));
    if (text.empty()) return std::unexpected("type needs `text`.");
    NativeAction a = make(Kind::kType);
    a.text = std::move(text);
    return a;
  }
  if (action == "key") {
    std::string text = str_or_empty(member(args, "text"));
    // Trimming serves this test only. The action keeps the text as written, including inner white
    // space, which native_key_combinations treats as a separator.
    if (text::trim_white_space(text).empty()) {
      return std::unexpected("key needs `text`, like return or cmd+s.");
    }
    NativeAction a = make(Kind::kKey);
    a.text = std::move(text);
    // A repeat of 0 becomes 1 and 99 becomes 16; a missing one or a string such as "3" counts as
    // 1.
    a.repeat = static_cast<std::uint32_t>(clamped(member(args, "repeat"), 1, 16).value_or(1));
    return a;
  }
  if (action == "mouse_move") {
    auto p = coordinate(member(args, "coordinate"));
    if (!p) {
      return std::unexpected(
          "mouse_move needs `coordinate`: [x, y] in pixels of your latest screenshot.");
    }
    NativeAction a = make(Kind::kMouseMove);
    std::tie(a.x, a.y) = *p;
    return a;
  }
  if (action == "left_click") return click("left", 1);
  if (action == "right_click") return click("right", 1);
  if (action == "middle_click") return click("middle", 1);
  if (action == "double_click") return click("left", 2);
  if (action == "triple_click") return click("left", 3);
  if (action == "left_click_drag") {
    // The drag begins at start_coordinate, and coordinate is where it ends. Both are required.
    auto from = coordinate(member(args, "start_coordinate"));
    auto to = coordinate(member(args, "coordinate"));
    if (!from || !to) {
      return std::unexpected(
          "left_click_drag needs `coordinate`: [x, y] in pixels of your latest screenshot.");
    }
    NativeAction a = make(Kind::kLeftClickDrag);
    std::tie(a.x, a.y) = *from;
    std::tie(a.to_x, a.to_y) = *to;
    return a;
  }
  if (action == "scroll") {
    std::string direction = str_or_empty(member(args, "scroll_direction"));
    if (direction != "up" && direction != "down" && direction != "left" && direction != "right") {
      return std::unexpected("scroll needs `scroll_direction`: up, down, left or right.");
    }
    if (holds_keys(args)) return std::unexpected(std::string(kHoldingKeys));
    NativeAction a = make(Kind::kScroll);
    a.direction = std::move(direction);
    // The cap of 20 equals the one in scroll_steps. An amount of 0 becomes 1, 50 becomes 20, and a
    // missing one is 3.
    a.amount = clamped(member(args, "scroll_amount"), 1, 20).value_or(3);
    auto p = coordinate(member(args, "coordinate"));
    if (!p) {
      return std::unexpected(
          "scroll needs `coordinate`: [x, y] in pixels of your latest screenshot.");
    }
    std::tie(a.x, a.y) = *p;
    return a;
  }
  // This name and the next three are recognised only to be refused, each with a usable
  // alternative, instead of falling through to the unknown-action message.
  if (action == "hold_key") {
    return std::unexpected(
        "hold_key is not available on the person's Mac. Use key to press a combination.");
  }
  if (action == "cursor_position") {
    return std::unexpected(
        "cursor_position is not available on the person's Mac. Take a screenshot instead.");
  }
  if (action == "left_mouse_down" || action == "left_mouse_up") {
    return std::unexpected(fmt::format(
        "{} is not available on the person's Mac. Use left_click_drag to drag, or left_click to "
        "click.",
        action));
  }
  return std::unexpected(unknown_action(action));
}

}  // namespace

// The enum value is the index, so the names must follow the order in which Kind is declared; a new
// kind needs its name at the same position.
std::string_view native_action_name(NativeAction::Kind kind) {
  static constexpr std::string_view kNames[] = {"screenshot",      "zoom",   "wait",
                                                "mouse_move",      "scroll", "click",
                                                "left_click_drag", "type",   "key"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::expected<std::vector<NativeAction>, std::string> native_actions_parse(
    const json::Value& arguments) {
  const json::Value* actions = member(arguments, "actions");
  // The "actions" member alone decides the dialect: if it is found, an "action" beside it is not
  // read.
  if (actions == nullptr) {
    auto single = single_action(arguments);
    if (!single) return std::unexpected(std::move(single.error()));
    return std::vector<NativeAction>{std::move(*single)};
  }
  // The limit counts list items. The result can be longer, because a scroll on both axes adds two
  // actions.
  if (!actions->is_array() || actions->empty() || actions->size() > kNativeActionLimit) {
    return std::unexpected(fmt::format("send 1 to {} actions.", kNativeActionLimit));
  }
  std::vector<NativeAction> out;
  const std::size_t n = actions->size();
  for (std::size_t i = 0; i < n; ++i) {
    auto item = list_item((*actions)[i]);
    if (!item) {
      // The position is counted from 1, as in "action 2 of 3". Returning here drops the actions
      // parsed so far, so the caller receives no partial list.
      return std::unexpected(
          fmt::format("action {} of {}: {} Nothing ran.", i + 1, n, item.error()));
    }
    out.insert(out.end(), item->begin(), item->end());
  }
  return out;
}

// Rewrites each part between plus signs on its own: trimmed, lowered, then renamed if it is in the
// table. " Control_L + Page_Down" becomes "ctrl+pagedown". Unknown names pass through in lower
// case, since nothing is refused here.
std::string native_key_combination(std::string_view combination) {
  // Matched against lowered text, so the left names must be lower case. "delete" means the forward
  // key here, while "backspace" becomes "delete".
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"next", "pagedown"},  {"page_down", "pagedown"}, {"prior", "pageup"},
      {"page_up", "pageup"}, {"meta", "cmd"},           {"super", "cmd"},
      {"command", "cmd"},    {"meta_l", "cmd"},         {"meta_r", "cmd"},
      {"super_l", "cmd"},    {"super_r", "cmd"},        {"option", "alt"},
      {"alt_l", "alt"},      {"alt_r", "alt"},          {"control", "ctrl"},
      {"ctrl_l", "ctrl"},    {"ctrl_r", "ctrl"},        {"control_l", "ctrl"},
      {"control_r", "ctrl"}, {"shift_l", "shift"},      {"shift_r", "shift"},
      {"kp_enter", "enter"}, {"backspace", "delete"},   {"delete", "forwarddelete"}};
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = combination.find('+', start);
    std::string part(text::trim_white_space(combination.substr(start, plus - start)));
    for (char& c : part) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    for (const auto& [from, to] : kNames) {
      if (from == part) {
        part = std::string(to);
        // One renaming per part is essential: without this stop "backspace" would become "delete"
        // and then, at the next entry, "forwarddelete".
        break;
      }
    }
    parts.push_back(std::move(part));
    // Tested after the push, so the part behind the last plus, or the whole text when there is
    // none, is kept as well.
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return fmt::format("{}", fmt::join(parts, "+"));
}

// Splits at Unicode white space and converts each piece: "ctrl+a  Delete" gives "ctrl+a" and
// "forwarddelete". Empty or blank text gives an empty list.
std::vector<std::string> native_key_combinations(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  // Runs one extra round at the end of the text with a made-up space, so the last piece is flushed
  // by the same branch as the others. No decode moves pos in that round, so it is raised by hand
  // to end the loop.
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t at = pos;
    bool end = pos == text.size();
    char32_t c = end ? U' ' : text::utf8_decode_at(text, pos);
    if (end) ++pos;
    if (text::is_white_space(c)) {
      // The test for an empty piece makes a run of several spaces act as one separator.
      if (!current.empty()) out.push_back(native_key_combination(current));
      current.clear();
    } else {
      // Copies the bytes the decode passed over, which keeps a multi-byte character whole.
      current.append(text, at, pos - at);
    }
  }
  return out;
}

}  // namespace tessary::computer
