/*
 * Checks the gap arithmetic on bare numbers, and the watch loop on a clock moved by hand. The
 * fixture starts the coroutine and lets it reach its first sleep; each tick then moves wall and
 * steady time by different amounts. The results are read from the captured log lines and the wake
 * epochs.
 */
#include "uploads/wake_watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/manual_clock.hpp"
#include "base/async/run_until_idle.hpp"
#include "platform/headless/counting_power.hpp"
#include "support/log_capture.hpp"

namespace tessary::uploads {
namespace {

using namespace std::chrono_literals;

class WakeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boost::asio::co_spawn(io_, uploads_wake_watch(manager_), boost::asio::detached);
    // The watch must take its first reading before a test moves the clock.
    async::run_until_idle(io_);
  }
  // One tick whose wall-clock gap is `gap` (the steady clock moves the usual 5 s).
  void tick_with_gap(async::Clock::Duration gap) {
    // For a gap of 20 s the wall clock jumps 15 s here and the advance adds the other 5 s. The
    // jump comes first because the advance ends the sleep.
    clock_.set_system(clock_.system_now() + gap - 5s);
    clock_.advance(5s);
    async::run_until_idle(io_);
  }

  test::LogCapture log_{{std::string(kUploadsLogTarget)}};
  boost::asio::io_context io_;  // outlives the clock, which aborts the watch's sleep
  async::ManualClock clock_;
  platform::CountingPower power_;
  std::shared_ptr<UploadManager> manager_ = std::make_shared<UploadManager>(clock_, power_);
};

TEST(WakeGapTest, CountsOnlyGapsOfMoreThanTwentySeconds) {
  const FileTime t = kUnixEpochFileTime;
  EXPECT_EQ(wake_gap_seconds(t, t + 200'000'000), std::nullopt);
  // 20.0001 s is over the limit, then cut to whole seconds.
  EXPECT_EQ(wake_gap_seconds(t, t + 200'001'000), 20u);
  EXPECT_EQ(wake_gap_seconds(t, t + 655'000'000), 65u);
  EXPECT_EQ(wake_gap_seconds(t + 36'000'000'000, t), std::nullopt);
}

TEST_F(WakeWatchTest, LogsAndWakesBothAfterALongGap) {
  tick_with_gap(5s);
  tick_with_gap(20s);
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(manager_->retry_wake.epoch(), 0u);

  tick_with_gap(20s + 100us);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{
                              "INFO app_lib::uploads: uploads: woke after 20s, retrying now"});
  EXPECT_EQ(manager_->resume_wake.epoch(), 1u);
  EXPECT_EQ(manager_->retry_wake.epoch(), 1u);
}

TEST_F(WakeWatchTest, IgnoresAClockSetBack) {
  tick_with_gap(-1h);
  tick_with_gap(5s);
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(manager_->retry_wake.epoch(), 0u);
}

}  // namespace
}  // namespace tessary::uploads
