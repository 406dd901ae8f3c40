#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/dbus_menu.hpp"
#include "platform/linux/desktop_bus.hpp"
#include "platform/tray_icon.hpp"

namespace tessary::platform {

// The tray icon as a StatusNotifierItem on the session bus (object /StatusNotifierItem under the
// name org.kde.StatusNotifierItem-<pid>-<n>), its menu a com.canonical.dbusmenu object
// (/MenuBar): item ids 1.. in entry order under the root 0. The item registers with
// org.kde.StatusNotifierWatcher, again whenever a watcher appears; without one it waits (logged).
// Its image is the icon theme's generic application icon (IconName "application-x-executable").
class StatusNotifierTray final : public TrayIcon {
 public:
  explicit StatusNotifierTray(std::shared_ptr<bus::DesktopBus> bus, std::string id,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  ~StatusNotifierTray() override;

  std::expected<void, std::string> show(std::string title, std::vector<TrayEntry> entries,
                                        Handlers handlers) override;
  void update(std::vector<TrayEntry> entries) override;

  const std::string& bus_name() const { return name_; }

 private:
  struct State;

  std::shared_ptr<bus::DesktopBus> bus_;
  std::string name_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<State> state_;
  DbusMenu menu_;
  std::vector<bus::Subscription> registrations_;
};

}  // namespace tessary::platform
