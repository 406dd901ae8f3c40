#include "base/unix_time.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tessary {
namespace {

TEST(UnixTimeMillis, ReadsTheWallClockInMilliseconds) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::uint64_t now = unix_time_millis();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LE(now, static_cast<std::uint64_t>(after));
}

}  // namespace
}  // namespace tessary
