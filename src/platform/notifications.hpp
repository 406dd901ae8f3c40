#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tessary::platform {

// Desktop notifications. The failure is the facility's own text.
class Notifications {
 public:
  virtual ~Notifications() = default;
  virtual std::expected<void, std::string> show(std::string_view title, std::string_view body) = 0;
};

}  // namespace tessary::platform
