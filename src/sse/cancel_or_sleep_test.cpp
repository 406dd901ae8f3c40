/*
 * Checks both outcomes of a cancellable sleep on a manually advanced clock. begin starts the wait
 * and runs the io_context until nothing is ready, so afterwards either result_ is set or the wait
 * is suspended. A later clock step or cancel needs another run_until_idle before its effect shows
 * in result_.
 */
#include "sse/cancel_or_sleep.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/manual_clock.hpp"
#include "base/async/run_until_idle.hpp"
#include "base/async/test_support.hpp"

namespace tessary::sse {
namespace {

using namespace std::chrono_literals;

// The waits the back-off tests do not reach: a zero delay, and the outcome by name.
class CancelOrSleep : public testing::Test {
 protected:
  void begin(async::Clock::Duration delay, async::CancelReceiver cancel) {
    outcome_ = async::testing::start(io_, [this, delay, cancel]() -> boost::asio::awaitable<void> {
      result_ = co_await cancel_or_sleep(clock_, delay, cancel);
    });
    async::run_until_idle(io_);
  }

  boost::asio::io_context io_;
  async::ManualClock clock_;
  std::optional<SleepOutcome> result_;
  std::shared_ptr<async::testing::Outcome> outcome_;
};

TEST_F(CancelOrSleep, ZeroDelaySleepsWithoutATimerUnlessCancelled) {
  auto [sender, receiver] = async::make_cancel_signal();
  begin(0ms, receiver);
  EXPECT_EQ(result_, SleepOutcome::kSlept);
  EXPECT_EQ(clock_.pending_sleeps(), 0u);
  sender.cancel();
  begin(0ms, receiver);
  EXPECT_EQ(result_, SleepOutcome::kCancelled);
}

TEST_F(CancelOrSleep, SleepsTheDelayOrEndsAtTheCancel) {
  auto [sender, receiver] = async::make_cancel_signal();
  begin(500ms, receiver);
  clock_.advance(499ms);
  async::run_until_idle(io_);
  EXPECT_FALSE(result_.has_value());
  // 499 ms and 1 ms add up to exactly 500 ms, so reaching the deadline is enough to end the sleep.
  clock_.advance(1ms);
  async::run_until_idle(io_);
  EXPECT_EQ(result_, SleepOutcome::kSlept);

  // begin does not clear result_, so the first wait's kSlept would otherwise stay visible until
  // the second finishes.
  result_.reset();
  begin(500ms, receiver);
  sender.cancel();
  async::run_until_idle(io_);
  EXPECT_EQ(result_, SleepOutcome::kCancelled);
  EXPECT_EQ(clock_.pending_sleeps(), 0u);
}

}  // namespace
}  // namespace tessary::sse
