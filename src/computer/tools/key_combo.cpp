/*
 * Reduces free-text key combinations to one canonical spelling and refuses those a platform table
 * blocks. The text is trimmed, lowered and split at "+"; the last part must be an accepted key and
 * the parts before it known modifiers. Aliases are resolved before the block tables are searched,
 * so the tables need hold canonical names only. The Return check reads that canonical text and
 * relies on its repeats being gone.
 */
#include "computer/tools/key_combo.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/text/unicode.hpp"

namespace tessary::computer {
namespace {

struct Spelling {
  std::string_view written;
  std::string_view canonical;
};

constexpr std::array<Spelling, 12> kModifiers = {{
    {"cmd", "cmd"},
    {"win", "cmd"},
    {"meta", "cmd"},
    {"super", "cmd"},
    {"command", "cmd"},
    {"windows", "cmd"},
    {"ctrl", "ctrl"},
    {"control", "ctrl"},
    {"alt", "alt"},
    {"opt", "alt"},
    {"option", "alt"},
    {"shift", "shift"},
}};

constexpr std::array<std::string_view, 40> kNamedKeys = {
    "return",    "enter",       "escape",
    "esc",       "tab",         "space",
    "delete",    "backspace",   "forwarddelete",
    "home",      "end",         "pageup",
    "pagedown",  "left",        "right",
    "up",        "down",        "f1",
    "f2",        "f3",          "f4",
    "f5",        "f6",          "f7",
    "f8",        "f9",          "f10",
    "f11",       "f12",         "comma",
    "period",    "slash",       "semicolon",
    "quote",     "leftbracket", "rightbracket",
    "backslash", "minus",       "equal",
    "grave"};

// Only these marks may be written as themselves. Minus and equal are accepted by name alone, and
// "+" is the separator.
constexpr std::string_view kPunctuation = ",./;'[]\\`";

// The modifiers are the least that must be held: further ones do not lift the block.
struct Blocked {
  std::vector<std::string_view> modifiers;
  std::string_view key;
};

// Keys here must be spelled as key_alias returns them: an entry for "esc" would never match, since
// the key has become "escape" by then.
const std::vector<Blocked>& windows_blocked() {
  static const std::vector<Blocked> table = {
      {{"alt"}, "tab"},
      {{"alt"}, "escape"},
      {{"alt"}, "f4"},
      {{"alt"}, "space"},
      {{"ctrl"}, "escape"},
      {{"ctrl", "alt"}, "delete"},
      {{"ctrl", "alt"}, "forwarddelete"},
  };
  return table;
}

const std::vector<Blocked>& bundle_blocked() {
  static const std::vector<Blocked> table = {
      {{"cmd"}, "space"},
      {{"ctrl"}, "space"},
      {{"cmd"}, "tab"},
      {{"cmd"}, "`"},
      {{"cmd"}, "q"},
      {{"cmd", "alt"}, "escape"},
      {{"cmd", "shift"}, "delete"},
      {{"ctrl", "cmd"}, "f"},
      {{"cmd", "shift"}, "3"},
      {{"cmd", "shift"}, "4"},
      {{"cmd", "shift"}, "5"},
      {{"ctrl"}, "up"},
      {{"ctrl"}, "down"},
      {{"ctrl"}, "left"},
      {{"ctrl"}, "right"},
  };
  return table;
}

// Decoding moves pos past each character, so begin stays at the first non-white one and end lands
// just after the last. For " a " they are 1 and 2; for all white space begin stays at the size and
// end at 0, which gives an empty view.
std::string_view unicode_trim(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    if (!text::is_white_space(text::utf8_decode_at(text, pos))) {
      begin = std::min(begin, at);
      end = pos;
    }
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

bool key_accepted(std::string_view key) {
  if (std::find(kNamedKeys.begin(), kNamedKeys.end(), key) != kNamedKeys.end()) return true;
  if (key.size() != 1) return false;
  const char c = key[0];
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         kPunctuation.find(c) != std::string_view::npos;
}

// Runs after key_accepted, so "backspace" and "delete" meet in one table entry, while
// "forwarddelete" stays a key of its own.
std::string_view key_alias(std::string_view key) {
  if (key == "backspace") return "delete";
  if (key == "esc") return "escape";
  if (key == "grave") return "`";
  return key;
}

GateReason bad_combination() { return GateReason::plain(GateKind::kBadKeyCombination); }

}  // namespace

std::expected<std::string, GateReason> key_combo_parse(bool windows, std::string_view text) {
  std::string lowered(unicode_trim(text));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // These views point into lowered, which must therefore stay unchanged until the combination is
  // built.
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t plus = lowered.find('+', start);
    // At the last part plus is npos, and substr cuts the oversized length to what is left. "ctrl+"
    // gives "ctrl" and "", and the empty key is then refused.
    parts.push_back(std::string_view(lowered).substr(start, plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  // Counted before repeats are dropped, so five times shift and a letter is refused although only
  // one modifier would remain.
  if (parts.size() > 5) return std::unexpected(bad_combination());
  const std::string_view written_key = parts.back();
  if (!key_accepted(written_key)) return std::unexpected(bad_combination());
  const std::string_view key = key_alias(written_key);

  std::vector<std::string_view> modifiers;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto spelling = std::find_if(kModifiers.begin(), kModifiers.end(),
                                       [&](const Spelling& s) { return s.written == parts[i]; });
    if (spelling == kModifiers.end()) return std::unexpected(bad_combination());
    // Compared by canonical name, so "option+opt+alt+x" keeps a single "alt".
    if (std::find(modifiers.begin(), modifiers.end(), spelling->canonical) == modifiers.end()) {
      modifiers.push_back(spelling->canonical);
    }
  }

  std::string combination;
  for (const std::string_view modifier : modifiers) {
    combination += modifier;
    combination.push_back('+');
  }
  combination += key;

  const auto has = [&](std::string_view modifier) {
    return std::find(modifiers.begin(), modifiers.end(), modifier) != modifiers.end();
  };
  // On Windows any combination with cmd is blocked, which is why windows_blocked has no cmd entry.
  bool blocked = windows && has("cmd");
  for (const Blocked& entry : windows ? windows_blocked() : bundle_blocked()) {
    if (blocked) break;
    // Every modifier of the entry must be held, in whatever order: "ctrl+shift+escape" matches the
    // entry of ctrl and escape.
    blocked = entry.key == key && std::all_of(entry.modifiers.begin(), entry.modifiers.end(), has);
  }
  if (blocked) {
    return std::unexpected(GateReason::with_text(GateKind::kKeysBlocked, std::move(combination)));
  }
  return combination;
}

ReturnPress return_press_kind(std::string_view combination) {
  const std::size_t plus = combination.rfind('+');
  const std::string_view key =
      plus == std::string_view::npos ? combination : combination.substr(plus + 1);
  if (key != "enter" && key != "return") return ReturnPress::kNone;
  const std::string_view modifiers =
      plus == std::string_view::npos ? std::string_view() : combination.substr(0, plus);
  // The exact comparison with "shift" works because key_combo_parse has already dropped repeats;
  // "shift+shift+enter" would count as modified.
  return modifiers.empty() || modifiers == "shift" ? ReturnPress::kPlain : ReturnPress::kModified;
}

}  // namespace tessary::computer
