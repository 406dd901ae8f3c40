/*
 * Spots a stretch in which the process did not run by comparing wall-clock readings taken around
 * short sleeps.
 */
#include "uploads/wake_watch.hpp"

#include <chrono>

#include "base/async/clock_sleep.hpp"
#include "base/log.hpp"

namespace tessary::uploads {

namespace {

constexpr std::uint64_t kTicksPerSecond = 10'000'000;
constexpr std::uint64_t kWakeGapTicks = 20 * kTicksPerSecond;
constexpr std::chrono::seconds kWakeWatchTick{5};

}  // namespace

FileTime wall_clock_filetime(const async::Clock& clock) {
  const auto since_1970 =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.system_now().time_since_epoch())
          .count();
  // Ticks are 100 ns, so 1 ms after 1970 adds 10,000. A time before the FILETIME epoch comes out
  // negative and is read as 0.
  const auto ticks = static_cast<std::int64_t>(kUnixEpochFileTime) + since_1970 / 100;
  return ticks < 0 ? 0 : static_cast<FileTime>(ticks);
}

std::optional<std::uint64_t> wake_gap_seconds(FileTime previous, FileTime now) {
  // The gap is unsigned: a clock set back would wrap to a huge number without this test.
  const std::uint64_t gap = now > previous ? now - previous : 0;
  if (gap <= kWakeGapTicks) return std::nullopt;
  return gap / kTicksPerSecond;
}

boost::asio::awaitable<void> uploads_wake_watch(std::shared_ptr<UploadManager> manager) {
  async::Clock& clock = manager->clock();
  FileTime previous = wall_clock_filetime(clock);
  for (;;) {
    co_await async::sleep_for(clock, kWakeWatchTick);
    const FileTime now = wall_clock_filetime(clock);
    const auto gap = wake_gap_seconds(previous, now);
    // Moves on before the gap is tested, so one jump is reported once.
    previous = now;
    if (!gap) continue;
    log::info(kUploadsLogTarget, "uploads: woke after {}s, retrying now", *gap);
    manager->resume_wake.notify_all();
    manager->retry_wake.notify_all();
  }
}

}  // namespace tessary::uploads
