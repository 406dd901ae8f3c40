#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace tessary::platform {

// A key with its modifier keys, as the system-wide shortcut facility names it.
struct Shortcut {
  enum Modifier : std::uint32_t { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };

  std::uint32_t modifiers = 0;  // a set of Modifier bits
  std::string key;              // "Escape", "A", ...

  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

enum class ShortcutState { kPressed, kReleased };

// System-wide shortcuts: keys the process receives whichever application is in front. Every
// event of every registered shortcut, press or release, goes to the one handler.
class GlobalShortcuts {
 public:
  using Handler = std::function<void(const Shortcut&, ShortcutState)>;

  virtual ~GlobalShortcuts() = default;
  // Failures are the facility's own text (for example another program holds the key).
  virtual std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) = 0;
  virtual std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) = 0;
  // Replaces the handler; events may arrive on any thread.
  virtual void set_handler(Handler handler) = 0;
};

}  // namespace tessary::platform
