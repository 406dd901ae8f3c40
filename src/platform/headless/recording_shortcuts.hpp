#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/global_shortcuts.hpp"

namespace tessary::platform::headless {

// Holds shortcuts without the system: records each call as "register <key>" or
// "unregister <key>", fails them with a set text, and delivers events a test sends.
class RecordingShortcuts final : public GlobalShortcuts {
 public:
  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override;
  std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) override;
  void set_handler(Handler handler) override;

  // Later calls fail with `text` (and change nothing) until it is reset.
  void fail_with(std::optional<std::string> text);
  std::vector<std::string> calls() const;
  std::vector<Shortcut> registered() const;
  // Hands the event to the handler on the calling thread; nothing without a handler.
  void send(const Shortcut& shortcut, ShortcutState state);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<Shortcut> registered_;
  std::optional<std::string> failure_;
  Handler handler_;
};

}  // namespace tessary::platform::headless
