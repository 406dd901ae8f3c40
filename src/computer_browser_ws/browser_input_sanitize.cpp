/*
 * Parses one front-end message and builds a new JSON object out of checked values, so keys that no
 * rule reads do not reach the output. With the paste permission the message first goes through
 * paste_stage; when that yields nothing, main_stage decides. The small helpers return a pointer
 * into the parsed tree, or nullptr for a missing, mistyped or out-of-range value alike. The
 * message builders then choose what nullptr means: drop the whole message, or put in a default.
 */
#include "computer_browser_ws/browser_input_sanitize.hpp"

#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "base/json/raw_value.hpp"
#include "base/text/percent.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessary::computer_browser_ws {
namespace {

using nlohmann::json;

// The pointer refers into `object` and is valid only as long as that tree lives, so callers copy
// the value into their result before returning.
const json* field(const json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Takes the result of field() directly: a null pointer or a value that is not a string compares as
// false.
bool is_string(const json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// A string of `min` to `max` Unicode scalar values.
const json* text_field(const json& object, std::string_view key, std::size_t min, std::size_t max) {
  const json* value = field(object, key);
  if (!value || !value->is_string()) return nullptr;
  const std::string& text = value->get_ref<const std::string&>();
  // Counting scalar values needs well-formed UTF-8, so malformed text is rejected first.
  if (!text::utf8_validate(text)) return nullptr;
  const std::size_t count = text::utf8_count(text);
  return count >= min && count <= max ? value : nullptr;
}

// Returns the member itself when it equals one of the words exactly, upper and lower case
// included.
const json* one_of(const json& object, std::string_view key,
                   std::initializer_list<std::string_view> allowed) {
  const json* value = field(object, key);
  if (!value || !value->is_string()) return nullptr;
  for (std::string_view word : allowed) {
    if (value->get_ref<const std::string&>() == word) return value;
  }
  return nullptr;
}

// A number from `min` to `max`, kept as it was written.
const json* number_field(const json& object, std::string_view key, double min, double max) {
  const json* value = field(object, key);
  if (!value || !value->is_number()) return nullptr;
  // The double serves the range test only. Callers copy the JSON value behind the pointer, so 10
  // stays an integer and 0.5 stays a fraction.
  const double number = value->get<double>();
  return number >= min && number <= max ? value : nullptr;
}

// A whole number from 0 to `max`.
std::optional<std::uint64_t> whole_field(const json& object, std::string_view key,
                                         std::uint64_t max) {
  const json* value = field(object, key);
  if (!value || !value->is_number()) return std::nullopt;
  // Integers are compared as integers, because a double cannot hold every 64-bit value exactly.
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number <= max) return number;
    return std::nullopt;
  }
  if (value->is_number_integer()) {
    const auto number = value->get<std::int64_t>();
    if (number >= 0 && static_cast<std::uint64_t>(number) <= max) {
      return static_cast<std::uint64_t>(number);
    }
    return std::nullopt;
  }
  // A number written with a fraction or exponent arrives here: 3.0 passes as 3, while 3.5 fails
  // the trunc test. The range test stands before the cast because casting an out-of-range double
  // is undefined.
  const double number = value->get<double>();
  if (std::isfinite(number) && std::trunc(number) == number && number >= 0 &&
      number <= static_cast<double>(max)) {
    return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

constexpr double kMaxPosition = 8192;
constexpr std::uint64_t kMaxMods = 4'294'967'295;
constexpr std::uint64_t kMaxRaiseId = 9'007'199'254'740'991;
constexpr std::size_t kMaxText = 2000;

// A missing, fractional or out-of-range value gives 0, so "mods" alone cannot drop a message. The
// mask keeps the low five bits: 33 is 100001 in binary and becomes 1.
std::uint64_t mods(const json& object) {
  return whole_field(object, "mods", kMaxMods).value_or(0) & 0x1F;
}

// Copies "x", "y", "w" and "h" in that order of checks; false when one is missing.
bool copy_position(const json& in, json& out) {
  // Width and height start at 1, so a size of 0 or 0.5 fails while a position of 0 passes. On
  // failure `out` may already hold some of the keys, so the caller must discard it.
  for (const auto& [key, min] :
       {std::pair{"x", 0.0}, std::pair{"y", 0.0}, std::pair{"w", 1.0}, std::pair{"h", 1.0}}) {
    const json* value = number_field(in, key, min, kMaxPosition);
    if (!value) return false;
    out[key] = *value;
  }
  return true;
}

// nullopt means either a bad paste message or one of another type. The caller hands both on to
// main_stage, which has no rule for "paste" or "raise" and so drops a bad one there.
std::optional<json> paste_stage(const json& in) {
  const json* t = field(in, "t");
  if (is_string(t, "in") && is_string(field(in, "kind"), "paste")) {
    if (const json* text = text_field(in, "text", 1, kMaxText)) {
      return json{{"t", "in"}, {"kind", "paste"}, {"text", *text}};
    }
    return std::nullopt;
  }
  if (is_string(t, "raise")) {
    const auto id = whole_field(in, "id", kMaxRaiseId);
    const json* kind = one_of(in, "kind", {"chrome", "files", "term"});
    // Both parts are required; an id of 0 is accepted, since the test looks at the optional and
    // not at its number.
    if (id && kind) return json{{"t", "raise"}, {"id", *id}, {"kind", *kind}};
  }
  return std::nullopt;
}

// "ev" and the position are required. A bad "button" or "clicks" falls back to "none" or 0
// instead, so 4 clicks become 0.
std::optional<json> mouse(const json& in) {
  json out{{"t", "in"}, {"kind", "mouse"}};
  const json* ev = one_of(in, "ev", {"down", "up", "move"});
  if (!ev) return std::nullopt;
  out["ev"] = *ev;
  const json* button = one_of(in, "button", {"left", "right", "middle", "none"});
  out["button"] = button ? *button : json("none");
  const json* clicks = number_field(in, "clicks", 0, 3);
  out["clicks"] = clicks ? *clicks : json(0);
  if (!copy_position(in, out)) return std::nullopt;
  out["mods"] = mods(in);
  return out;
}

std::optional<json> wheel(const json& in) {
  json out{{"t", "in"}, {"kind", "wheel"}};
  if (!copy_position(in, out)) return std::nullopt;
  // Both deltas are required and may be negative, down to -8192; one missing or out-of-range delta
  // drops the message.
  for (const char* key : {"dx", "dy"}) {
    const json* value = number_field(in, key, -kMaxPosition, kMaxPosition);
    if (!value) return std::nullopt;
    out[key] = *value;
  }
  out["mods"] = mods(in);
  return out;
}

std::optional<json> key(const json& in) {
  json out{{"t", "in"}, {"kind", "key"}};
  const json* ev = one_of(in, "ev", {"down", "up"});
  if (!ev) return std::nullopt;
  out["ev"] = *ev;
  const json* name = text_field(in, "key", 1, 32);
  if (!name) return std::nullopt;
  out["key"] = *name;
  // Unlike "key", a missing or unfit "code" does not drop the message but becomes an empty string.
  const json* code = text_field(in, "code", 1, 32);
  out["code"] = code ? *code : json("");
  out["mods"] = mods(in);
  return out;
}

std::optional<json> watch(const json& in) {
  const json* ids = field(in, "tabIds");
  if (!ids || !ids->is_array()) return std::nullopt;
  json kept = json::array();
  for (const json& id : *ids) {
    // Counts the ids kept, not those looked at: "a", "b c", "d", "e" yields "a" and "d". With no
    // valid id the message still passes, with an empty list.
    if (kept.size() == 2) break;
    if (!id.is_string()) continue;
    const std::string& text = id.get_ref<const std::string&>();
    // size() counts bytes here, unlike the scalar-value limits of text_field.
    if (text.empty() || text.size() > 128 || !text::stream_id_is_valid(text)) continue;
    kept.push_back(id);
  }
  return json{{"t", "watch"}, {"tabIds", std::move(kept)}};
}

std::optional<json> main_stage(const json& in, bool input) {
  const json* t = field(in, "t");
  // "take" and "watch" stand before the permission test and pass without it; the types below need
  // `input`.
  if (is_string(t, "take")) return json{{"t", "take"}};
  if (is_string(t, "watch")) return watch(in);
  if (!input) return std::nullopt;
  if (is_string(t, "done")) return json{{"t", "done"}};
  if (!is_string(t, "in")) return std::nullopt;
  const json* kind = field(in, "kind");
  if (is_string(kind, "text")) {
    if (const json* text = text_field(in, "text", 1, kMaxText)) {
      return json{{"t", "in"}, {"kind", "text"}, {"text", *text}};
    }
    return std::nullopt;
  }
  if (is_string(kind, "mouse")) return mouse(in);
  if (is_string(kind, "wheel")) return wheel(in);
  if (is_string(kind, "key")) return key(in);
  return std::nullopt;
}

}  // namespace

std::optional<json> browser_input_sanitize(std::string_view frame,
                                           const BrowserInputPermissions& permissions) {
  auto raw = tessary::json::RawValue::read(frame);
  if (!raw || !raw->is_object()) return std::nullopt;
  // The tree must outlive both stages, whose helpers point into it.
  const json in = raw->tree();
  if (permissions.paste) {
    if (auto pasted = paste_stage(in)) return pasted;
  }
  return main_stage(in, permissions.input);
}

}  // namespace tessary::computer_browser_ws
