#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tessary::platform {

// Hands a URL to the system's default handler for its scheme. Blocking; called on the blocking
// pool. The failure is the opener's own text.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
};

}  // namespace tessary::platform
