/*
 * Turns system-clock times into whole Unix milliseconds or seconds; the forms without an argument
 * pass in the current time.
 */
#include "base/unix_time.hpp"

namespace tessary {

std::uint64_t unix_time_millis(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  // Times before 1970 give 0, because a negative count cast to unsigned would wrap to a huge
  // value.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t unix_time_millis() { return unix_time_millis(std::chrono::system_clock::now()); }

std::uint64_t unix_time_secs(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_time_secs() { return unix_time_secs(std::chrono::system_clock::now()); }

}  // namespace tessary
