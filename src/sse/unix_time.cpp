/*
 * Converts system clock times to unsigned Unix seconds.
 */
#include "sse/unix_time.hpp"

namespace tessary::sse {

std::uint64_t unix_time_secs(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // Checked before the cast to unsigned, where minus 24 hours would wrap to a huge number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_time_secs() { return unix_time_secs(std::chrono::system_clock::now()); }

}  // namespace tessary::sse
