#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "platform/global_shortcuts.hpp"

namespace tessary::platform {

// System-wide shortcuts as key grabs on the X11 root window (each with and without Caps Lock and
// Num Lock, so that those do not stop the key). A key that another program holds fails with
// "another program holds the key <key>". Presses and releases reach the handler from a thread of
// its own ("x11-shortcuts").
class X11Shortcuts final : public GlobalShortcuts {
 public:
  // Connects to `display` (none: $DISPLAY); the failure is a sentence.
  static std::expected<std::shared_ptr<X11Shortcuts>, std::string> connect(
      std::optional<std::string> display = std::nullopt);
  ~X11Shortcuts() override;

  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override;
  std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) override;
  void set_handler(Handler handler) override;

  struct Connection;
  explicit X11Shortcuts(std::unique_ptr<Connection> connection);

 private:
  void run();
  std::expected<void, std::string> grab(const Shortcut& shortcut, bool take);

  std::unique_ptr<Connection> x_;
  std::mutex mutex_;  // guards every use of the connection and the members below
  std::vector<Shortcut> registered_;
  Handler handler_;
  UniqueFd wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// What a desktop without system-wide shortcuts answers: every registration fails.
class NoShortcuts final : public GlobalShortcuts {
 public:
  std::expected<void, std::string> register_shortcut(const Shortcut&) override {
    return std::unexpected(std::string("this desktop offers no system-wide shortcuts"));
  }
  std::expected<void, std::string> unregister_shortcut(const Shortcut&) override {
    return std::unexpected(std::string("the shortcut is not registered"));
  }
  void set_handler(Handler) override {}
};

}  // namespace tessary::platform
