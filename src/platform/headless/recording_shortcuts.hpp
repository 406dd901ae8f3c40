#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/global_shortcuts.hpp"

namespace tessary::platform::headless {

// Holds shortcuts without the system: records each call as "register <key>" or
// "unregister <key>", fails them with a set text, and delivers events a test sends. When given
// somewhere to print, prints each call as {"driver":"shortcut","op":"register"|"unregister",
// "ok":B}, B telling whether it succeeded.
class RecordingShortcuts final : public GlobalShortcuts {
 public:
  using Print = std::function<void(const std::string& line)>;

  RecordingShortcuts() = default;
  explicit RecordingShortcuts(Print print) : print_(std::move(print)) {}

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
  std::expected<void, std::string> printed(std::string_view op,
                                           std::expected<void, std::string> outcome) const;

  Print print_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<Shortcut> registered_;
  std::optional<std::string> failure_;
  Handler handler_;
};

}  // namespace tessary::platform::headless
