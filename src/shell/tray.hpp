#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

class DesktopHost;

struct TrayConfig {
  std::optional<Bytes> icon{};  // none: the tray shows no image
  std::vector<std::shared_ptr<MenuItem>> menu{};
  bool menu_on_left_click = true;
  TrayMenuHandler on_menu{};
  TrayEventHandler on_event{};
};

// A tray that a service of the desktop draws in place of the backend's window system. Clicks and
// chosen items go to `host` (tray_event, tray_menu_event) from any thread.
class TrayService {
 public:
  virtual ~TrayService() = default;
  virtual std::expected<void, std::string> create(const TrayConfig& config,
                                                  std::weak_ptr<DesktopHost> host) = 0;
  // A text or enabled state of `items` (the tray's menu) changed; on the main loop.
  virtual void items_changed(const std::vector<std::shared_ptr<MenuItem>>& items) = 0;
};

}  // namespace tessary::shell
