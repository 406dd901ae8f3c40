/*
 * Tests the manually driven clock, mostly on one thread: a coroutine sleeps on the clock, the test
 * advances it and then polls the io_context, because advancing only posts the woken coroutines and
 * does not run them. The fixture's helpers pair those two steps, and tests check the names or
 * times the coroutines record. The last two tests leave the fixture, one to destroy a clock under
 * a pending sleep and one to advance it while runtime workers sleep on it.
 */
#include "base/async/manual_clock.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/clock_sleep.hpp"
#include "base/async/run_until_idle.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_support.hpp"

namespace tessary::async {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::start;

class ManualClockTest : public ::testing::Test {
 protected:
  // Starts a coroutine that sleeps `duration` and then records `name`.
  void sleeper(std::string name, Clock::Duration duration) {
    start(io_, [this, name, duration]() -> awaitable<void> {
      co_await sleep_for(clock_, duration);
      fired_.push_back(name);
    });
    // Runs the coroutine up to its sleep, so the sleep is registered before this returns. Start
    // order therefore equals the order of the calls, which the tie test relies on.
    run_until_idle(io_);
  }

  std::size_t advance(Clock::Duration duration) {
    const std::size_t woken = clock_.advance(duration);
    run_until_idle(io_);
    return woken;
  }

  boost::asio::io_context io_;
  // Declared after io_ so that it is destroyed first: its destructor still resumes pending sleeps
  // through an executor of io_.
  ManualClock clock_;
  std::vector<std::string> fired_;
};

TEST_F(ManualClockTest, TimeMovesOnlyWhenAdvanced) {
  const auto steady = clock_.steady_now();
  const auto system = clock_.system_now();
  EXPECT_NE(steady.time_since_epoch().count(), 0);
  EXPECT_EQ(clock_.steady_now(), steady);

  clock_.advance(90s);
  EXPECT_EQ(clock_.steady_now() - steady, 90s);
  EXPECT_EQ(clock_.system_now() - system, 90s);

  clock_.advance(-5s);  // never backwards
  EXPECT_EQ(clock_.steady_now() - steady, 90s);

  // A wall time one day before the start, to show that the system clock may be set backwards while
  // steady time stays at 90 s.
  const auto moved_wall = system - 24h;
  clock_.set_system(moved_wall);
  EXPECT_EQ(clock_.system_now(), moved_wall);
  EXPECT_EQ(clock_.steady_now() - steady, 90s);
}

TEST_F(ManualClockTest, SleepsFireInDeadlineOrderAndTiesInStartOrder) {
  sleeper("c30", 30s);
  sleeper("a10", 10s);
  sleeper("b20", 20s);
  sleeper("d20", 20s);
  sleeper("e10", 10s);
  EXPECT_EQ(clock_.pending_sleeps(), 5u);
  EXPECT_EQ(advance(60s), 5u);
  // The 30 s sleep started first but fires last; a10 comes before e10, and b20 before d20, only
  // because they started earlier.
  EXPECT_EQ(fired_, (std::vector<std::string>{"a10", "e10", "b20", "d20", "c30"}));
}

TEST_F(ManualClockTest, AdvanceWakesExactlyTheDueSleeps) {
  sleeper("10", 10s);
  sleeper("20", 20s);
  sleeper("30", 30s);
  sleeper("40", 40s);

  struct Step {
    Clock::Duration advance;
    std::size_t woken;
    std::vector<std::string> fired;
  };
  // Time since the start runs 25 s, 30 s, 39.999 s, 40 s: the third step stops one millisecond
  // short of the last deadline and must wake nothing.
  const std::vector<Step> steps = {
      {25s, 2, {"10", "20"}},
      {5s, 1, {"10", "20", "30"}},  // a deadline equal to now is due
      {9999ms, 0, {"10", "20", "30"}},
      {1ms, 1, {"10", "20", "30", "40"}},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(advance(step.advance), step.woken);
    EXPECT_EQ(fired_, step.fired);
  }
  EXPECT_EQ(clock_.pending_sleeps(), 0u);
}

// Zero, negative and past deadlines all count as reached, so polling alone finishes them and none
// stays registered as pending.
TEST_F(ManualClockTest, DeadlineAlreadyReachedCompletesWithoutAdvance) {
  sleeper("zero", 0s);
  sleeper("negative", -5s);
  start(io_, [this]() -> awaitable<void> {
    co_await sleep_until(clock_, clock_.steady_now() - 1h);
    fired_.push_back("past");
  });
  run_until_idle(io_);
  EXPECT_EQ(fired_, (std::vector<std::string>{"zero", "negative", "past"}));
  EXPECT_EQ(clock_.pending_sleeps(), 0u);
}

TEST_F(ManualClockTest, HugeDurationSaturatesInsteadOfOverflowing) {
  // Added to a steady time past its epoch, the maximum duration would overflow, and a wrapped
  // deadline would look already reached. The sleep must stay pending instead, even after 100 days.
  sleeper("forever", Clock::Duration::max());
  EXPECT_EQ(clock_.pending_sleeps(), 1u);
  EXPECT_EQ(advance(100 * 24h), 0u);
  EXPECT_TRUE(fired_.empty());
}

// A periodic 60 s rule and a 600 s rule over 66 minutes: stepping lets every wake-up see its own
// deadline as the current time and re-arm.
TEST_F(ManualClockTest, SteppedAdvanceRunsPeriodicRulesAtTheirTimes) {
  const auto origin = clock_.steady_now();
  std::vector<Clock::Duration> minute_ticks;
  std::vector<Clock::Duration> ten_minute_ticks;
  auto ticker = [&](Clock::Duration period, std::vector<Clock::Duration>& ticks) {
    // The loop has no end, so both coroutines are still asleep when the test returns. They hold
    // pointers to the test's local vectors, which is harmless because io_ is not run again after
    // that.
    start(io_, [this, origin, period, out = &ticks]() -> awaitable<void> {
      for (;;) {
        co_await sleep_for(clock_, period);
        out->push_back(clock_.steady_now() - origin);
      }
    });
  };
  ticker(60s, minute_ticks);
  ticker(600s, ten_minute_ticks);
  run_until_idle(io_);

  const std::size_t woken = clock_.advance(66min, [&] { run_until_idle(io_); });
  // The 60 s rule fires at minutes 1 to 66 and the 600 s rule at 10, 20, 30, 40, 50 and 60; its
  // next deadline, minute 70, is out of reach.
  EXPECT_EQ(woken, 66u + 6u);
  ASSERT_EQ(minute_ticks.size(), 66u);
  for (std::size_t i = 0; i < minute_ticks.size(); ++i) {
    EXPECT_EQ(minute_ticks[i], (i + 1) * 60s) << i;
  }
  ASSERT_EQ(ten_minute_ticks.size(), 6u);
  EXPECT_EQ(ten_minute_ticks.back(), 60min);
  EXPECT_EQ(clock_.steady_now() - origin, 66min);
  EXPECT_EQ(clock_.pending_sleeps(), 2u);  // both rules re-armed
}

// Without stepping, one jump wakes each due sleep once and they all see the final time.
TEST_F(ManualClockTest, JumpWakesOnceAtTheFinalTime) {
  const auto origin = clock_.steady_now();
  std::vector<Clock::Duration> ticks;
  start(io_, [&]() -> awaitable<void> {
    for (;;) {
      co_await sleep_for(clock_, 60s);
      ticks.push_back(clock_.steady_now() - origin);
    }
  });
  run_until_idle(io_);
  // The only sleep registered during the jump is due at 60 s. It wakes at 600 s and re-arms for
  // 660 s, so the nine periods in between are not made up.
  EXPECT_EQ(advance(600s), 1u);
  EXPECT_EQ(ticks, (std::vector<Clock::Duration>{600s}));
}

TEST(ManualClockLifetime, DestroyingTheClockAbortsPendingSleeps) {
  boost::asio::io_context io;
  std::shared_ptr<testing::Outcome> outcome;
  {
    ManualClock clock;
    outcome = start(io, [&clock]() -> awaitable<void> { co_await sleep_for(clock, 1h); });
    run_until_idle(io);
  }
  // The clock's destructor only posted the aborted sleep; this second run delivers the error to
  // the coroutine.
  run_until_idle(io);
  EXPECT_TRUE(outcome->aborted());
}

// Workers sleep while the test thread advances; wait_woken() makes each step observable.
TEST(ManualClockOnRuntime, AdvanceFromTheTestThreadWakesWorkersStepByStep) {
  constexpr int kSleepers = 50;
  ManualClock clock;
  std::atomic<int> woken{0};
  // Declared after the clock and the counter, so its workers are stopped before the objects their
  // coroutines refer to go away.
  Runtime runtime(4, 1);
  for (int i = 1; i <= kSleepers; ++i) {
    // The lambda captures nothing and takes parameters, because the closure is a temporary that is
    // gone before the coroutine finishes, while parameters live in the coroutine's frame.
    runtime.spawn([](ManualClock& c, int seconds, std::atomic<int>& count) -> awaitable<void> {
      co_await sleep_for(c, std::chrono::seconds(seconds));
      count.fetch_add(1);
    }(clock, i, woken));
  }
  // All 50 sleeps must be registered before the first advance. One that started later would count
  // its seconds from a later time and break the one wake per step below.
  ASSERT_TRUE(testing::eventually([&] { return clock.pending_sleeps() == kSleepers; }));
  for (int second = 1; second <= kSleepers; ++second) {
    EXPECT_EQ(clock.advance(1s), 1u);
    clock.wait_woken();
    EXPECT_EQ(woken.load(), second);
  }
  EXPECT_EQ(clock.pending_sleeps(), 0u);
}

}  // namespace
}  // namespace tessary::async
