/*
 * Imitates a shortcut registry: it keeps a list of held shortcuts, logs each attempt, and prints
 * the outcome as a JSON line. send() plays the part of a key press by calling the handler
 * directly.
 */
#include "platform/headless/recording_shortcuts.hpp"

#include <algorithm>

#include "base/json/writer.hpp"

namespace tessary::platform::headless {

std::expected<void, std::string> RecordingShortcuts::register_shortcut(const Shortcut& shortcut) {
  // The lambda is called on the spot so that its lock ends before printed() runs the print
  // callback.
  auto outcome = [&]() -> std::expected<void, std::string> {
    std::lock_guard lock(mutex_);
    calls_.push_back("register " + shortcut.key);
    // A set failure wins over the duplicate check and leaves the held list untouched.
    if (failure_) return std::unexpected(*failure_);
    if (std::ranges::find(registered_, shortcut) != registered_.end()) {
      return std::unexpected("the shortcut is already registered");
    }
    registered_.push_back(shortcut);
    return {};
  }();
  return printed("register", std::move(outcome));
}

std::expected<void, std::string> RecordingShortcuts::unregister_shortcut(const Shortcut& shortcut) {
  auto outcome = [&]() -> std::expected<void, std::string> {
    std::lock_guard lock(mutex_);
    calls_.push_back("unregister " + shortcut.key);
    if (failure_) return std::unexpected(*failure_);
    // std::erase returns how many entries it removed, so zero means the shortcut was not held.
    if (std::erase(registered_, shortcut) == 0) {
      return std::unexpected("the shortcut is not registered");
    }
    return {};
  }();
  return printed("unregister", std::move(outcome));
}

std::expected<void, std::string> RecordingShortcuts::printed(
    std::string_view op, std::expected<void, std::string> outcome) const {
  if (print_) {
    std::string line = "{\"driver\":\"shortcut\",\"op\":";
    json::write_string(line, op);
    // Tests only whether the outcome holds a value; the error text goes back to the caller alone.
    line += outcome ? ",\"ok\":true}" : ",\"ok\":false}";
    print_(line);
  }
  return outcome;
}

void RecordingShortcuts::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void RecordingShortcuts::fail_with(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

std::vector<std::string> RecordingShortcuts::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<Shortcut> RecordingShortcuts::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

void RecordingShortcuts::send(const Shortcut& shortcut, ShortcutState state) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Copied so the handler runs unlocked and may register, unregister or replace itself. The
    // shortcut need not be registered for it to be called.
    handler = handler_;
  }
  if (handler) handler(shortcut, state);
}

}  // namespace tessary::platform::headless
