#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/notifications.hpp"

namespace tessary::platform::headless {

// Shows nothing: records each notification as (title, body) and fails with a set text.
class RecordingNotifications final : public Notifications {
 public:
  std::expected<void, std::string> show(std::string_view title, std::string_view body) override;

  void fail_with(std::optional<std::string> text);
  std::vector<std::pair<std::string, std::string>> shown() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> shown_;
  std::optional<std::string> failure_;
};

}  // namespace tessary::platform::headless
