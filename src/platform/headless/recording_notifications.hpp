#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/notifications.hpp"

namespace tessary::platform::headless {

// Shows nothing: records each notification as (title, body) and fails with a set text. When
// given somewhere to print, prints each notification it takes as
// {"driver":"notice","title":T,"body":B}.
class RecordingNotifications final : public Notifications {
 public:
  using Print = std::function<void(const std::string& line)>;

  RecordingNotifications() = default;
  explicit RecordingNotifications(Print print) : print_(std::move(print)) {}

  std::expected<void, std::string> show(std::string_view title, std::string_view body) override;

  void fail_with(std::optional<std::string> text);
  std::vector<std::pair<std::string, std::string>> shown() const;

 private:
  Print print_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> shown_;
  std::optional<std::string> failure_;
};

}  // namespace tessary::platform::headless
