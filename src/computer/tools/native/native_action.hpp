#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace tessary::computer {

// The most actions of one list-form call.
inline constexpr std::size_t kNativeActionLimit = 12;

// One parsed action of the computer tool.
struct NativeAction {
  enum class Kind : std::uint8_t {
    kScreenshot,
    kZoom,
    kWait,
    kMouseMove,
    kScroll,
    kClick,
    kLeftClickDrag,
    kType,
    kKey,
  };
  Kind kind = Kind::kScreenshot;
  std::uint64_t x = 0, y = 0;                    // the pointer actions; the drag's start
  std::uint64_t to_x = 0, to_y = 0;              // the drag's end
  std::uint64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // zoom
  double seconds = 1;                            // wait
  std::uint64_t amount = 3;                      // scroll lines
  std::string direction;                         // scroll
  std::uint32_t count = 1;                       // click
  std::string button = "left";                   // click
  std::string text;                              // type; key: the combinations
  std::uint32_t repeat = 1;                      // key

  friend bool operator==(const NativeAction&, const NativeAction&) = default;
};

// "screenshot", "zoom", "wait", "mouse_move", "scroll", "click", "left_click_drag", "type",
// "key".
std::string_view native_action_name(NativeAction::Kind kind);

// The actions of a call in either form (an object with "actions" is the list form), or the
// sentence that refuses it.
std::expected<std::vector<NativeAction>, std::string> native_actions_parse(
    const json::Value& arguments);

// A key combination as the key tool takes it: each "+" part trimmed, ASCII lower case and
// renamed ("page_down" to "pagedown", "super" to "cmd", "backspace" to "delete" ...).
std::string native_key_combination(std::string_view combination);
// The combinations of a key text, split at white space, each renamed.
std::vector<std::string> native_key_combinations(std::string_view text);

}  // namespace tessary::computer
