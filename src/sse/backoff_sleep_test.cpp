/*
 * Tests the cancellable back-off wait on a manual clock, so no real time passes. begin() starts
 * the wait and runs the loop until nothing is ready, which leaves the coroutine either finished or
 * parked on the clock or the cancel signal. advance() then moves the clock and lets the woken work
 * run. Results are read from members that the coroutine fills in.
 */
#include "sse/backoff_sleep.hpp"

#include <limits>
#include <memory>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/manual_clock.hpp"
#include "base/async/run_until_idle.hpp"
#include "base/async/test_support.hpp"

namespace tessary::sse {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

class BackoffSleep : public testing::Test {
 protected:
  // Starts the back-off wait; a hint above the random window fixes the delay exactly.
  void begin(std::optional<std::chrono::milliseconds> hint, async::CancelReceiver cancel) {
    outcome_ = async::testing::start(io_, [this, hint, cancel]() -> awaitable<void> {
      result_ = co_await backoff_sleep_or_cancel(clock_, hint, attempt_, cancel);
    });
    async::run_until_idle(io_);
  }

  void advance(async::Clock::Duration duration) {
    clock_.advance(duration);
    async::run_until_idle(io_);
  }

  // Comparing with the optional also fails while no result is stored, so an unfinished wait
  // matches neither true nor false.
  bool finished_with(bool expected) const { return outcome_->succeeded() && result_ == expected; }

  boost::asio::io_context io_;
  async::ManualClock clock_;
  std::uint32_t attempt_ = 0;
  std::optional<bool> result_;
  std::shared_ptr<async::testing::Outcome> outcome_;
};

TEST_F(BackoffSleep, TrueWhenTheWholeDelayPasses) {
  auto [sender, receiver] = async::make_cancel_signal();
  begin(2s, receiver);
  EXPECT_EQ(attempt_, 1u);
  // One millisecond short of the two-second hint must not be enough.
  advance(1999ms);
  EXPECT_FALSE(outcome_->done());
  advance(1ms);
  EXPECT_TRUE(finished_with(true));
  // Neither the clock nor the cancel signal may keep a waiter once the wait is over.
  EXPECT_EQ(clock_.pending_sleeps(), 0u);
  EXPECT_EQ(receiver.waiter_count(), 0u);
}

TEST_F(BackoffSleep, RandomDelayWithoutHintIsWithinTheFirstWindow) {
  auto [sender, receiver] = async::make_cancel_signal();
  begin(std::nullopt, receiver);
  // Without a hint the delay is random, so only its bounds can be checked: still waiting at 499
  // ms, finished by 1000 ms.
  advance(499ms);
  EXPECT_FALSE(outcome_->done());
  advance(501ms);
  EXPECT_TRUE(finished_with(true));
}

TEST_F(BackoffSleep, AttemptSaturates) {
  auto [sender, receiver] = async::make_cancel_signal();
  attempt_ = std::numeric_limits<std::uint32_t>::max();
  begin(std::nullopt, receiver);
  EXPECT_EQ(attempt_, std::numeric_limits<std::uint32_t>::max());
  advance(60s);
  EXPECT_TRUE(finished_with(true));
}

TEST_F(BackoffSleep, CancelledBeforeTheWaitEndsAtOnce) {
  auto [sender, receiver] = async::make_cancel_signal();
  sender.cancel();
  begin(2s, receiver);
  EXPECT_TRUE(finished_with(false));
  // The attempt is counted before the wait, so even a cancelled one raises the count.
  EXPECT_EQ(attempt_, 1u);
  EXPECT_EQ(clock_.pending_sleeps(), 0u);
}

TEST_F(BackoffSleep, SenderDroppedBeforeTheWaitEndsAtOnce) {
  std::optional<async::CancelReceiver> receiver;
  {
    // The sender dies at the end of this block, while the copied receiver lives on.
    auto [sender, r] = async::make_cancel_signal();
    receiver = r;
  }
  begin(2s, *receiver);
  EXPECT_TRUE(finished_with(false));
}

TEST_F(BackoffSleep, CancelDuringTheWaitEndsItAndLeavesNoSleep) {
  auto [sender, receiver] = async::make_cancel_signal();
  begin(10s, receiver);
  advance(3s);
  EXPECT_EQ(clock_.pending_sleeps(), 1u);
  sender.cancel();
  async::run_until_idle(io_);
  EXPECT_TRUE(finished_with(false));
  EXPECT_EQ(clock_.pending_sleeps(), 0u);
}

TEST_F(BackoffSleep, SenderDroppedDuringTheWaitEndsIt) {
  // The optional lets the test drop the sender in mid-wait; the wait keeps its own copy of the
  // receiver.
  auto signal = std::make_optional(async::make_cancel_signal());
  begin(10s, signal->second);
  signal.reset();
  async::run_until_idle(io_);
  EXPECT_TRUE(finished_with(false));
}

TEST_F(BackoffSleep, CancelWinsWhenBothAreReady) {
  auto [sender, receiver] = async::make_cancel_signal();
  begin(2s, receiver);
  // The sleep's wake-up is queued before the cancel's; neither has run yet.
  EXPECT_EQ(clock_.advance(2s), 1u);
  sender.cancel();
  async::run_until_idle(io_);
  EXPECT_TRUE(finished_with(false));
}

}  // namespace
}  // namespace tessary::sse
