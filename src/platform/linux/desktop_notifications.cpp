/*
 * Shows desktop notifications by calling the freedesktop notification service over the shared
 * session connection, with one blocking Notify call each.
 */
#include "platform/linux/desktop_notifications.hpp"

#include <utility>

#include "base/log.hpp"

namespace tessary::platform {
namespace {

constexpr std::string_view kTarget = "tessary::notifications";
// The service's own default for how long a notification stays.
constexpr std::int32_t kDefaultExpiry = -1;

}  // namespace

DesktopNotifications::DesktopNotifications(std::shared_ptr<bus::DesktopBus> bus,
                                           std::string app_name, std::chrono::milliseconds limit)
    : bus_(std::move(bus)), app_name_(std::move(app_name)), limit_(limit) {}

bus::Method DesktopNotifications::method(std::string member) {
  return {"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
          "org.freedesktop.Notifications", std::move(member)};
}

// Blocks until the service answers or the limit, plus the bus's margin, has passed. On the bus
// thread it fails at once, because call() refuses to block there. The id in the reply is dropped,
// so a notification cannot be replaced or closed later.
std::expected<void, std::string> DesktopNotifications::show(std::string_view title,
                                                            std::string_view body) {
  // The 0 is the id of a notification to replace, and means that a new one is made.
  bus::Reply reply = bus_->call(method("Notify"),
                                {bus::string(app_name_), bus::u32(0), bus::string(""),
                                 bus::string(std::string(title)), bus::string(std::string(body)),
                                 bus::string_array({}), bus::vardict({}), bus::i32(kDefaultExpiry)},
                                limit_);
  if (!reply) {
    log::warn(kTarget, "the desktop's notification service did not take a notification: {}",
              reply.error().text());
    return std::unexpected(reply.error().text());
  }
  return {};
}

}  // namespace tessary::platform
