/*
 * Tests cancel signals in two settings. On a plain io_context, run_until_idle() brings the
 * coroutines to a known point between steps, so each order of events is chosen by the test. On a
 * multi-threaded Runtime the order is left open, and eventually() waits for the expected end
 * state. Beyond checking who woke, the tests use waiter_count() and pending_sleeps() to show that
 * a finished or beaten wait leaves no entry behind.
 */
#include "base/async/cancel.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/clock_sleep.hpp"
#include "base/async/manual_clock.hpp"
#include "base/async/run_until_idle.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_support.hpp"

namespace tessary::async {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using testing::eventually;
using testing::start;

TEST(CancelSignal, WaitAfterCancelReturnsAtOnce) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_cancel_signal();
  sender.cancel();
  EXPECT_TRUE(receiver.is_cancelled());
  EXPECT_TRUE(sender.is_cancelled());

  // 1000 waits stand against a limit of fewer than 10 below: if each wait went through the
  // io_context, the count from run_until_idle() would far exceed it.
  constexpr int kWaits = 1000;
  int waits_done = 0;
  auto outcome = start(io, [&, receiver]() -> awaitable<void> {
    for (int i = 0; i < kWaits; ++i) {
      co_await receiver.wait();
      ++waits_done;
    }
  });
  // Only the spawn itself goes through the io_context: no wait suspends.
  EXPECT_LT(run_until_idle(io), 10u);
  EXPECT_TRUE(outcome->succeeded());
  EXPECT_EQ(waits_done, kWaits);
  EXPECT_EQ(receiver.waiter_count(), 0u);
}

TEST(CancelSignal, CancelWakesWaiterThatStartedBefore) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_cancel_signal();
  auto outcome = start(io, [receiver]() -> awaitable<void> { co_await receiver.wait(); });
  // Lets the waiter suspend first. Without this run the cancel would come before the wait, which
  // would then return on the flag alone and never test the queue.
  run_until_idle(io);
  EXPECT_FALSE(outcome->done());
  EXPECT_EQ(receiver.waiter_count(), 1u);

  sender.cancel();
  sender.cancel();  // idempotent
  run_until_idle(io);
  EXPECT_TRUE(outcome->succeeded());
  EXPECT_EQ(receiver.waiter_count(), 0u);
}

TEST(CancelSignal, DroppingTheSenderCancels) {
  boost::asio::io_context io;
  std::shared_ptr<testing::Outcome> outcome;
  // Optional because a CancelReceiver has no default constructor; it must be declared out here to
  // be read after the sender's scope has ended.
  std::optional<CancelReceiver> kept;
  {
    // The sender dies at the closing brace, and its destructor is the only thing that cancels. The
    // receiver copies keep the shared state alive past that point.
    auto [sender, receiver] = make_cancel_signal();
    kept = receiver;
    outcome = start(io, [receiver]() -> awaitable<void> { co_await receiver.wait(); });
    run_until_idle(io);
    EXPECT_FALSE(outcome->done());
  }
  // Checked before the io_context runs again: the destructor sets the flag itself, while the
  // waiter still needs a run to finish.
  EXPECT_TRUE(kept->is_cancelled());
  run_until_idle(io);
  EXPECT_TRUE(outcome->succeeded());
}

TEST(CancelSignal, MovingTheSenderKeepsTheSignalAndAssigningOverOneCancelsIt) {
  auto [first, first_receiver] = make_cancel_signal();
  auto [second, second_receiver] = make_cancel_signal();

  // The move leaves first without a state, so the cancel on it below has nothing to reach.
  CancelSender moved = std::move(first);
  EXPECT_FALSE(first_receiver.is_cancelled());
  first.cancel();  // moved-from: no effect
  EXPECT_FALSE(first_receiver.is_cancelled());

  // At this point moved owns the first signal. Assigning cancels that one, then takes over the
  // second, which stays uncancelled.
  moved = std::move(second);
  EXPECT_TRUE(first_receiver.is_cancelled());
  EXPECT_FALSE(second_receiver.is_cancelled());
  CancelReceiver another = moved.receiver();
  moved.cancel();
  EXPECT_TRUE(second_receiver.is_cancelled());
  EXPECT_TRUE(another.is_cancelled());
}

TEST(CancelSignal, ThousandWaitersOnSeveralThreadsAllWake) {
  constexpr std::size_t kWaiters = 1000;
  auto [sender, receiver] = make_cancel_signal();
  std::atomic<std::size_t> woken{0};
  Runtime runtime(4, 1);
  for (std::size_t i = 0; i < kWaiters; ++i) {
    // Receiver and counter are parameters, not captures: parameters are kept in the coroutine
    // frame, whereas captures would live in this temporary lambda, gone at the end of the
    // statement.
    runtime.spawn([](CancelReceiver r, std::atomic<std::size_t>& count) -> awaitable<void> {
      co_await r.wait();
      count.fetch_add(1);
    }(receiver, woken));
  }
  // Waits until all 1000 are queued, so that a single cancel has to wake every one from the queue
  // rather than let latecomers pass on the flag.
  ASSERT_TRUE(eventually([&] { return receiver.waiter_count() == kWaiters; }));
  sender.cancel();
  ASSERT_TRUE(eventually([&] { return woken.load() == kWaiters; }));
  EXPECT_EQ(receiver.waiter_count(), 0u);
}

// Waits that start while another thread cancels must all finish: a lost wake-up would leave one
// suspended for good.
TEST(CancelSignal, NoLostWakeUpWhenCancelRacesWaitsStarting) {
  // 200 rounds of 8 waiters must give 1600 finishes. Nothing waits between the spawns and the
  // cancel, so a waiter may see the flag at once, see it under the lock, or be queued and woken.
  constexpr int kRounds = 200;
  constexpr int kWaitersPerRound = 8;
  Runtime runtime(4, 1);
  std::atomic<int> finished{0};
  for (int round = 0; round < kRounds; ++round) {
    auto [sender, receiver] = make_cancel_signal();
    for (int i = 0; i < kWaitersPerRound; ++i) {
      runtime.spawn([](CancelReceiver r, std::atomic<int>& count) -> awaitable<void> {
        co_await r.wait();
        count.fetch_add(1);
      }(receiver, finished));
    }
    sender.cancel();
  }
  EXPECT_TRUE(eventually([&] { return finished.load() == kRounds * kWaitersPerRound; }));
}

// Sleeps here run on a ManualClock, so a deadline an hour away passes only when the test advances
// the clock.
class CancelRace : public ::testing::Test {
 protected:
  boost::asio::io_context io_;
  ManualClock clock_;
};

TEST_F(CancelRace, CancelBeatsALongSleepAndTheSleepLeavesNothingBehind) {
  auto [sender, receiver] = make_cancel_signal();
  // -1 means no result yet. The index follows the operands of ||: 0 for the cancel wait, 1 for the
  // sleep.
  int winner = -1;
  auto outcome = start(io_, [&, receiver]() -> awaitable<void> {
    auto result = co_await (receiver.wait() || sleep_for(clock_, 66min));
    winner = static_cast<int>(result.index());
  });
  run_until_idle(io_);
  EXPECT_EQ(clock_.pending_sleeps(), 1u);
  EXPECT_EQ(receiver.waiter_count(), 1u);

  sender.cancel();
  run_until_idle(io_);
  EXPECT_TRUE(outcome->succeeded());
  EXPECT_EQ(winner, 0);
  // The || operator cancels the losing side and completes only after both sides have ended, so the
  // sleep must be gone by now.
  EXPECT_EQ(clock_.pending_sleeps(), 0u);
  // A later advance past the old deadline must not touch the finished coroutine.
  EXPECT_EQ(clock_.advance(67min), 0u);
}

TEST_F(CancelRace, SleepBeatsTheCancelWaitAndTheWaiterIsGone) {
  auto [sender, receiver] = make_cancel_signal();
  int winner = -1;
  auto outcome = start(io_, [&, receiver]() -> awaitable<void> {
    auto result = co_await (receiver.wait() || sleep_for(clock_, 60s));
    winner = static_cast<int>(result.index());
  });
  run_until_idle(io_);
  // Advancing by exactly 60s reaches the deadline, and the one sleep completes.
  EXPECT_EQ(clock_.advance(60s), 1u);
  run_until_idle(io_);
  EXPECT_TRUE(outcome->succeeded());
  EXPECT_EQ(winner, 1);
  EXPECT_EQ(receiver.waiter_count(), 0u);
  // The beaten waiter has already left the queue, so this cancel must find nobody to resume.
  sender.cancel();
  run_until_idle(io_);
}

TEST_F(CancelRace, OuterCancellationAbortsAWait) {
  auto [sender, receiver] = make_cancel_signal();
  boost::asio::cancellation_signal stop;
  auto outcome = std::make_shared<testing::Outcome>();
  // Spawned directly rather than through start(), because the completion handler has to carry the
  // slot that stop.emit() will reach.
  boost::asio::co_spawn(
      io_, [receiver]() -> awaitable<void> { co_await receiver.wait(); },
      boost::asio::bind_cancellation_slot(
          stop.slot(), [outcome](std::exception_ptr error) { outcome->finish(error); }));
  run_until_idle(io_);
  ASSERT_EQ(receiver.waiter_count(), 1u);

  // Terminal is the type a co_spawn coroutine reacts to by default.
  stop.emit(boost::asio::cancellation_type::terminal);
  run_until_idle(io_);
  EXPECT_TRUE(outcome->aborted());
  EXPECT_EQ(receiver.waiter_count(), 0u);
  // Aborting one wait leaves the signal itself uncancelled for other receivers.
  EXPECT_FALSE(receiver.is_cancelled());
}

// The same race on a multi-threaded runtime, cancelled from the test thread.
TEST(CancelRaceOnRuntime, EveryRaceEndsAndNoSleepIsLeft) {
  constexpr int kTasks = 200;
  ManualClock clock;
  auto [sender, receiver] = make_cancel_signal();
  std::atomic<int> cancelled_first{0};
  {
    // The inner scope destroys the runtime before the clock and the counter that its tasks refer
    // to.
    Runtime runtime(4, 1);
    for (int i = 0; i < kTasks; ++i) {
      runtime.spawn(
          [](CancelReceiver r, ManualClock& c, std::atomic<int>& count) -> awaitable<void> {
            auto result = co_await (r.wait() || sleep_for(c, 600s));
            if (result.index() == 0) count.fetch_add(1);
          }(receiver, clock, cancelled_first));
    }
    // With all 200 sleeps pending and the clock never advanced, only the cancel can end a race, so
    // every task must report index 0.
    ASSERT_TRUE(eventually([&] { return clock.pending_sleeps() == kTasks; }));
    sender.cancel();
    ASSERT_TRUE(eventually([&] { return cancelled_first.load() == kTasks; }));
    EXPECT_EQ(clock.pending_sleeps(), 0u);
    EXPECT_EQ(receiver.waiter_count(), 0u);
  }
}

}  // namespace
}  // namespace tessary::async
