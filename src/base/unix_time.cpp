#include "base/unix_time.hpp"

#include <chrono>

namespace tessary {

std::uint64_t unix_time_millis() {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

}  // namespace tessary
