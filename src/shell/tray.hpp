#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/menu.hpp"
#include "shell/payload.hpp"

namespace tessary::shell {

class App;

// What happened at the tray icon.
struct TrayEvent {
  enum class Kind { kClick, kDoubleClick, kEnter, kMove, kLeave };
  enum class Button { kLeft, kRight, kMiddle };
  enum class State { kUp, kDown };  // the button went up (released) or down (pressed)
  Kind kind = Kind::kClick;
  Button button = Button::kLeft;
  State state = State::kUp;
  friend bool operator==(const TrayEvent&, const TrayEvent&) = default;
};

// Both run on the main loop.
using TrayMenuHandler = std::function<void(App&, std::string_view item_id)>;
using TrayEventHandler = std::function<void(App&, const TrayEvent&)>;

struct TrayConfig {
  std::optional<Bytes> icon{};  // none: the tray shows no image
  std::vector<std::shared_ptr<MenuItem>> menu{};
  bool menu_on_left_click = true;
  TrayMenuHandler on_menu{};
  TrayEventHandler on_event{};
};

}  // namespace tessary::shell
