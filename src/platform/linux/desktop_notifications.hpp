#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/linux/desktop_bus.hpp"
#include "platform/notifications.hpp"

namespace tessary::platform {

// Notifications through the desktop's notification service (org.freedesktop.Notifications on
// the session bus). Each call waits at most `limit` for the service; an absent, failing or
// silent service is logged and its text returned as the failure.
class DesktopNotifications final : public Notifications {
 public:
  DesktopNotifications(std::shared_ptr<bus::DesktopBus> bus, std::string app_name,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  std::expected<void, std::string> show(std::string_view title, std::string_view body) override;

  static bus::Method method(std::string member);

 private:
  std::shared_ptr<bus::DesktopBus> bus_;
  std::string app_name_;
  std::chrono::milliseconds limit_;
};

}  // namespace tessary::platform
