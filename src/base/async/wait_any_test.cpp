/*
 * Checks wait_any(), unless() and Deadline for three things: who wins, what the loser leaves
 * behind, and whether losing costs an exception. Most tests run on one thread: a race is started
 * and parked by run_until_idle(), one primitive is fired, and the io_context is run again before
 * waiter counts and results are compared. A replaced C++ runtime function counts thrown exceptions
 * for the whole binary. The last two tests leave this setting, one for a threaded Runtime with
 * many races at once, the other for the real clock.
 */
#include "base/async/wait_any.hpp"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/cancel.hpp"
#include "base/async/clock_sleep.hpp"
#include "base/async/deadline.hpp"
#include "base/async/manual_clock.hpp"
#include "base/async/notify.hpp"
#include "base/async/run_until_idle.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_support.hpp"

namespace {

// Exceptions thrown anywhere in this test binary, counted where the C++ runtime allocates them.
std::atomic<std::size_t> exceptions_thrown{0};

}  // namespace

// Defined in the test binary, this takes the place of the runtime's function of the same name,
// which a throw expression calls to get memory for its exception. It has to have C linkage and sit
// outside the namespaces for the symbol to match.
extern "C" void* __cxa_allocate_exception(std::size_t size) noexcept {
  using Allocate = void* (*)(std::size_t) noexcept;
  // RTLD_NEXT finds the definition that follows this one in the search order; calling the name
  // directly would recurse. This needs the C++ runtime as a shared library. Being static, the
  // lookup is done once, at the first throw.
  static const auto next = reinterpret_cast<Allocate>(dlsym(RTLD_NEXT, "__cxa_allocate_exception"));
  // Relaxed is enough, as the number orders no other data. The count is not reset, so tests
  // compare it before and after a step.
  exceptions_thrown.fetch_add(1, std::memory_order_relaxed);
  return next(size);
}

namespace tessary::async {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using testing::start;

// Holds four primitives and the io_context their waiters run on. UnlessTest builds on it and uses
// `first_` to end its work.
class WaitAnyTest : public ::testing::Test {
 protected:
  // Waiters in the four primitives together: 4 while a race() is parked, 0 once it has ended and
  // its losers have left.
  std::size_t waiting() const {
    return first_.waiter_count() + second_.waiter_count() + stop_.waiter_count() +
           deadline_.waiter_count();
  }

  // Starts one wait_any over the four primitives; its result lands in `winner_`.
  std::shared_ptr<testing::Outcome> race() {
    // Read before the coroutine starts and copied into it, so the race asks for notifications
    // later than the call of race(), not later than the moment the coroutine gets to run.
    const std::uint64_t first_seen = first_.epoch();
    const std::uint64_t second_seen = second_.epoch();
    auto outcome = start(io_, [this, first_seen, second_seen]() -> awaitable<void> {
      winner_ = co_await wait_any(first_.when_notified_after(first_seen),
                                  second_.when_notified_after(second_seen), stop_.when_cancelled(),
                                  deadline_.when_reached());
    });
    run_until_idle(io_);
    return outcome;
  }

  // The order of the members matters: `io_` comes first and so goes last, after the primitives,
  // while `stop_` and `deadline_` are built from the members declared before them.
  boost::asio::io_context io_;
  ManualClock clock_;
  Notify first_;
  Notify second_;
  CancelSender stop_sender_ = make_cancel_signal().first;
  CancelReceiver stop_ = stop_sender_.receiver();
  Deadline deadline_{clock_};
  std::optional<std::size_t> winner_;
};

TEST_F(WaitAnyTest, TheFirstToCompleteWinsAndTheRestEndWithoutAThrow) {
  // Far enough ahead that the two notify cases finish first. The case that advances the clock has
  // to stay last, because the deadline is reached from then on.
  deadline_.arm(clock_.steady_now() + 10s);
  struct Case {
    const char* name;
    std::function<void()> fire;
    std::size_t winner;
  };
  const Case cases[] = {
      {"first notify", [&] { first_.notify_all(); }, 0},
      {"second notify", [&] { second_.notify_all(); }, 1},
      {"deadline", [&] { clock_.advance(10s); }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    winner_.reset();
    auto outcome = race();
    ASSERT_EQ(waiting(), 4u);
    // Taken once the race is parked, so just the firing and the end of the race are measured.
    const std::size_t thrown_before = exceptions_thrown.load();
    c.fire();
    run_until_idle(io_);
    EXPECT_TRUE(outcome->succeeded()) << outcome->what();
    EXPECT_EQ(winner_, c.winner);
    EXPECT_EQ(waiting(), 0u);
    EXPECT_EQ(exceptions_thrown.load(), thrown_before);
  }
  winner_.reset();
  // Kept out of the table because a cancel cannot be undone and would decide the later rounds. The
  // deadline was reached in the last case, so positions 2 and 3 are both ready here and the
  // earlier one has to win.
  stop_sender_.cancel();
  auto outcome = race();  // ready at once
  EXPECT_EQ(winner_, 2u);
  EXPECT_EQ(waiting(), 0u);
}

// The counter does see a throw: the losing branches of `||` on awaitables do throw.
TEST_F(WaitAnyTest, TheCounterSeesTheThrowsOfAwaitableOr) {
  start(io_, [this]() -> awaitable<void> { co_await (first_.wait() || second_.wait()); });
  run_until_idle(io_);
  const std::size_t thrown_before = exceptions_thrown.load();
  first_.notify_all();
  run_until_idle(io_);
  // Guards the equal counts in the other tests: if the replaced function were not in use, the
  // counter would stand still and they would pass without proving anything.
  EXPECT_GT(exceptions_thrown.load(), thrown_before);
}

TEST_F(WaitAnyTest, ACancelledWaitAnyThrowsAbortedAndLeavesNothing) {
  boost::asio::cancellation_signal cancel;
  auto outcome = std::make_shared<testing::Outcome>();
  // Spawned by hand because start() has no way to bind a cancellation slot to the coroutine.
  boost::asio::co_spawn(
      io_,
      [this]() -> awaitable<void> {
        winner_ =
            co_await wait_any(first_.when_notified_after(first_.epoch()), deadline_.when_reached());
      },
      boost::asio::bind_cancellation_slot(
          cancel.slot(), [outcome](std::exception_ptr error) { outcome->finish(error); }));
  run_until_idle(io_);
  ASSERT_EQ(waiting(), 2u);
  cancel.emit(boost::asio::cancellation_type::terminal);
  run_until_idle(io_);
  EXPECT_TRUE(outcome->aborted()) << outcome->what();
  // The throw leaves before the assignment, so `winner_` stays empty.
  EXPECT_FALSE(winner_);
  EXPECT_EQ(waiting(), 0u);
}

TEST_F(WaitAnyTest, AWinnerThatEndsAbortedPropagates) {
  auto doomed = std::make_unique<Notify>();
  auto outcome = start(io_, [this, &doomed]() -> awaitable<void> {
    // Position 0 completes first, but with an error, so wait_any() throws instead of returning 0.
    // The wait on `first_` is cancelled all the same.
    winner_ = co_await wait_any(doomed->when_notified_after(doomed->epoch()),
                                first_.when_notified_after(first_.epoch()));
  });
  run_until_idle(io_);
  doomed.reset();  // its waiters are resumed with operation_aborted
  run_until_idle(io_);
  EXPECT_TRUE(outcome->aborted()) << outcome->what();
  EXPECT_FALSE(winner_);
  EXPECT_EQ(first_.waiter_count(), 0u);
}

// The work raced against a wait by unless(): a coroutine that is no primitive, ending when
// `done_` is notified, with `value_`.
class UnlessTest : public WaitAnyTest {
 protected:
  // The awaitable is lazy: it does not wait on `first_` until unless() has spawned it.
  awaitable<int> work() {
    co_await first_.wait();
    co_return value_;
  }

  // Starts unless(wait, work()); its result lands in `result_`.
  std::shared_ptr<testing::Outcome> race(Wait wait) {
    // Three outcomes have to be told apart: -1 when nothing was assigned (still running, or ended
    // by a throw), no value when the wait won, 7 when the work did.
    result_ = kUnset;
    // The lambda is mutable because the Wait is moved out of it; a Wait serves one start, so the
    // cases below make a new one for each race.
    auto outcome = start(io_, [this, wait = std::move(wait)]() mutable -> awaitable<void> {
      result_ = co_await unless(std::move(wait), work());
    });
    run_until_idle(io_);
    return outcome;
  }

  static constexpr int kUnset = -1;
  int value_ = 7;
  std::optional<int> result_ = kUnset;
};

TEST_F(UnlessTest, TheWorkWinsAndTheLosingWaitLeavesNothingAndThrowsNothing) {
  struct Case {
    const char* name;
    std::function<Wait()> wait;
    // Counts what the raced wait keeps in its own primitive: waiters for the signal and the
    // deadline, pending sleeps for the clock.
    std::function<std::size_t()> left_behind;
  };
  deadline_.arm(clock_.steady_now() + 10s);
  const Case cases[] = {
      {"cancel", [&] { return stop_.when_cancelled(); }, [&] { return stop_.waiter_count(); }},
      {"clock sleep", [&] { return when_elapsed(clock_, 10s); },
       [&] { return clock_.pending_sleeps(); }},
      {"deadline", [&] { return deadline_.when_reached(); },
       [&] { return deadline_.waiter_count(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = race(c.wait());
    // For the clock sleep this also shows that `deadline_`, armed but with nobody waiting, adds no
    // sleep of its own.
    ASSERT_EQ(c.left_behind(), 1u);
    const std::size_t thrown_before = exceptions_thrown.load();
    // Ends the work, which returns 7; the wait then loses and has to leave without a throw.
    first_.notify_all();
    run_until_idle(io_);
    EXPECT_TRUE(outcome->succeeded()) << outcome->what();
    EXPECT_EQ(result_, 7);
    EXPECT_EQ(c.left_behind(), 0u);
    EXPECT_EQ(exceptions_thrown.load(), thrown_before);
  }
}

TEST_F(UnlessTest, TheWaitWinsAndTheWorkIsCancelled) {
  struct Case {
    const char* name;
    std::function<Wait()> wait;
    std::function<void()> fire;
  };
  deadline_.arm(clock_.steady_now() + 10s);
  // `stop_` stays cancelled after the first case, which does no harm since the other two do not
  // race it. The 5 seconds of the last case count from the time the deadline case has advanced to.
  const Case cases[] = {
      {"cancel", [&] { return stop_.when_cancelled(); }, [&] { stop_sender_.cancel(); }},
      {"deadline", [&] { return deadline_.when_reached(); }, [&] { clock_.advance(10s); }},
      {"clock sleep", [&] { return when_elapsed(clock_, 5s); }, [&] { clock_.advance(5s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = race(c.wait());
    ASSERT_EQ(first_.waiter_count(), 1u);
    c.fire();
    run_until_idle(io_);
    EXPECT_TRUE(outcome->succeeded()) << outcome->what();
    EXPECT_EQ(result_, std::nullopt);
    EXPECT_EQ(first_.waiter_count(), 0u);  // the work's wait was cancelled with it
    EXPECT_EQ(clock_.pending_sleeps(), 0u);
  }
  // Ready before the race: the work is cancelled before it can win.
  auto outcome = race(stop_.when_cancelled());
  // Nothing notified `first_`, so the work could not have ended by itself: a waiter count of 0
  // means the cancellation reached it.
  EXPECT_EQ(result_, std::nullopt);
  EXPECT_EQ(first_.waiter_count(), 0u);
}

// Both done before the race resumes: the first to complete wins, the other's end is dropped.
TEST_F(UnlessTest, WhenBothHaveCompletedTheFirstToCompleteWins) {
  struct Case {
    const char* name;
    bool work_first;
  };
  for (const Case c : {Case{"work first", true}, Case{"wait first", false}}) {
    SCOPED_TRACE(c.name);
    // A new signal for each round, as a cancelled one would be ready before the race.
    auto [sender, receiver] = make_cancel_signal();
    auto outcome = race(receiver.when_cancelled());
    // Nothing runs between the two calls, so both completions are queued when the io_context runs
    // next and the order of the calls decides. With the wait first, the 7 of the work is dropped.
    if (c.work_first) first_.notify_all();
    sender.cancel();
    if (!c.work_first) first_.notify_all();
    run_until_idle(io_);
    EXPECT_TRUE(outcome->succeeded()) << outcome->what();
    EXPECT_EQ(result_, c.work_first ? std::optional<int>(7) : std::nullopt);
    EXPECT_EQ(receiver.waiter_count() + first_.waiter_count(), 0u);
  }
}

TEST_F(UnlessTest, AnExceptionOfTheWorkPropagates) {
  auto outcome = start(io_, [this]() -> awaitable<void> {
    // The lambda is a local of the awaiting coroutine, so its captures outlive the work that uses
    // them.
    auto failing = [this]() -> awaitable<int> {
      co_await first_.wait();
      throw std::runtime_error("the work failed");
    };
    result_ = co_await unless(stop_.when_cancelled(), failing());
  });
  run_until_idle(io_);
  first_.notify_all();
  run_until_idle(io_);
  EXPECT_TRUE(outcome->done());
  EXPECT_EQ(outcome->what(), "the work failed");
  // The exception left unless() before the assignment, so the initial -1 is still there.
  EXPECT_EQ(result_, kUnset);
  EXPECT_EQ(stop_.waiter_count(), 0u);
}

// A cancelled awaiting coroutine ends aborted, as at a lone wait: also when its work had come
// back with a value just before the cancel (as a cancelled HTTP request comes back as an error).
TEST_F(UnlessTest, CancellingTheAwaitingCoroutineEndsItAborted) {
  struct Case {
    const char* name;
    bool work_done_first;
  };
  for (const Case c : {Case{"both waiting", false}, Case{"work done first", true}}) {
    SCOPED_TRACE(c.name);
    result_ = kUnset;
    boost::asio::cancellation_signal cancel;
    auto outcome = std::make_shared<testing::Outcome>();
    boost::asio::co_spawn(
        io_,
        [this]() -> awaitable<void> {
          // The deadline is not armed, so the race can end through the work or the cancel alone.
          result_ = co_await unless(deadline_.when_reached(), work());
        },
        boost::asio::bind_cancellation_slot(
            cancel.slot(), [outcome](std::exception_ptr error) { outcome->finish(error); }));
    run_until_idle(io_);
    ASSERT_EQ(deadline_.waiter_count() + first_.waiter_count(), 2u);
    // In this case the 7 is on its way when the cancel arrives in the same turn. end_race() looks
    // at the cancellation state after the winner, finds the cancel and throws, so the value is not
    // delivered.
    if (c.work_done_first) first_.notify_all();
    cancel.emit(boost::asio::cancellation_type::terminal);
    run_until_idle(io_);
    EXPECT_TRUE(outcome->aborted()) << outcome->what();
    EXPECT_EQ(result_, kUnset);
    EXPECT_EQ(deadline_.waiter_count() + first_.waiter_count(), 0u);
  }
}

TEST_F(UnlessTest, AWaitWhosePrimitiveGoesAwayEndsItAborted) {
  auto doomed = std::make_unique<Deadline>(clock_);
  doomed->arm(clock_.steady_now() + 10s);
  auto outcome = race(doomed->when_reached());
  // The wait wins with an error, which end_race() throws; a plain win would have given an empty
  // result. The work is cancelled as in any lost race.
  doomed.reset();  // its waiters are resumed with operation_aborted
  run_until_idle(io_);
  EXPECT_TRUE(outcome->aborted()) << outcome->what();
  EXPECT_EQ(result_, kUnset);
  EXPECT_EQ(first_.waiter_count(), 0u);
}

// A result without a default constructor, and work without a result.
TEST_F(UnlessTest, ResultsOfAnyKind) {
  // Without a default constructor here, std::expected<Answer, ...> has none either, so the work's
  // result travels in an optional inside unless().
  struct Answer {
    explicit Answer(std::string text) : text(std::move(text)) {}
    std::string text;
  };
  using Sent = std::expected<Answer, std::string>;
  // The outer optional tells whether the coroutine has assigned anything, the inner one whether
  // the work won.
  std::optional<std::optional<Sent>> sent;
  std::optional<bool> done;
  auto outcome = start(io_, [&]() -> awaitable<void> {
    auto send = [this]() -> awaitable<Sent> {
      co_await first_.wait();
      co_return Answer("answered");
    };
    auto finish = [this]() -> awaitable<void> { co_await second_.wait(); };
    // Four races in a row: `first_` ends the first, `second_` the second. The cancel then ends the
    // third while it is parked, and the fourth finds the signal already cancelled.
    sent = co_await unless(stop_.when_cancelled(), send());
    done = co_await unless(stop_.when_cancelled(), finish());
    sent = co_await unless(stop_.when_cancelled(), send());
    done = co_await unless(stop_.when_cancelled(), finish());
  });
  run_until_idle(io_);
  first_.notify_all();
  run_until_idle(io_);
  // Three layers: assigned, won by the work, and holding an Answer rather than an error string.
  ASSERT_TRUE(sent && *sent && **sent);
  EXPECT_EQ((**sent)->text, "answered");
  second_.notify_all();
  run_until_idle(io_);
  EXPECT_EQ(done, true);
  stop_sender_.cancel();
  run_until_idle(io_);
  EXPECT_TRUE(outcome->succeeded()) << outcome->what();
  // Assigned again by the third race, this time with an empty inner optional, where the first had
  // left the answer.
  ASSERT_TRUE(sent);
  EXPECT_FALSE(*sent);
  EXPECT_EQ(done, false);
  EXPECT_EQ(first_.waiter_count() + second_.waiter_count(), 0u);
}

// Runs one Deadline on a ManualClock. Besides `fired_`, the tests watch the clock's pending
// sleeps, since a Deadline should need at most one however often it is re-armed.
class DeadlineTest : public ::testing::Test {
 protected:
  // A coroutine that counts how often deadline_.wait() completes; it waits again each time
  // until `waits` are done.
  std::shared_ptr<testing::Outcome> waiter(int waits = 1) {
    auto outcome = start(io_, [this, waits]() -> awaitable<void> {
      for (int i = 0; i < waits; ++i) {
        co_await deadline_.wait();
        ++fired_;
      }
    });
    run_until_idle(io_);
    return outcome;
  }

  void advance(Clock::Duration duration) {
    // The callback lets coroutines run while the clock is being moved, so that a sleep woken on
    // the way can be followed by a new one; the run after it takes care of what the end of the
    // move woke.
    clock_.advance(duration, [this] { run_until_idle(io_); });
    run_until_idle(io_);
  }

  boost::asio::io_context io_;
  ManualClock clock_;
  Deadline deadline_{clock_};
  Clock::SteadyTime start_ = clock_.steady_now();
  int fired_ = 0;
};

TEST_F(DeadlineTest, ReArmedLaterItFiresOnceAtItsLastTimeOnOneSleep) {
  deadline_.arm(start_ + 10s);
  auto outcome = waiter();
  EXPECT_EQ(clock_.pending_sleeps(), 1u);
  // Twenty re-arms, from 11 to 30 seconds; the last one counts.
  for (int s = 11; s <= 30; ++s) deadline_.arm(start_ + std::chrono::seconds(s));
  EXPECT_EQ(clock_.pending_sleeps(), 1u);  // moving it later left the sleep alone

  // Passes the first sleep's end at 10 seconds. The Deadline wakes there, finds 30 armed, sleeps
  // on and tells its waiter nothing, so one more second is missing afterwards.
  advance(29s);
  EXPECT_EQ(fired_, 0);
  EXPECT_EQ(clock_.pending_sleeps(), 1u);  // slept again, for the time now armed
  advance(1s);
  EXPECT_EQ(fired_, 1);
  EXPECT_TRUE(outcome->succeeded()) << outcome->what();
  EXPECT_EQ(clock_.pending_sleeps(), 0u);
  advance(60s);
  EXPECT_EQ(fired_, 1);
}

TEST_F(DeadlineTest, ReArmedEarlierOrReachedItFiresAtTheNewTime) {
  deadline_.arm(start_ + 60s);
  waiter();
  // Moving it earlier needs a new sleep, as the old one would wake at 60. One pending sleep, not
  // two, shows that the old one was given up.
  deadline_.arm(start_ + 5s);
  EXPECT_EQ(clock_.pending_sleeps(), 1u);  // the later sleep was replaced
  advance(5s);
  EXPECT_EQ(fired_, 1);
  EXPECT_EQ(clock_.pending_sleeps(), 0u);

  // Arming anew makes a reached deadline pending again, so the next waiter really waits.
  deadline_.arm(start_ + 60s);
  waiter();
  // The clock stands at 5 seconds, so this time is past and the waiter is released without another
  // advance.
  deadline_.arm(start_);  // already reached
  run_until_idle(io_);
  EXPECT_EQ(fired_, 2);
  EXPECT_TRUE(deadline_.reached());
  waiter();  // reached: done at once
  EXPECT_EQ(fired_, 3);
}

TEST_F(DeadlineTest, NotArmedItNeverFiresAndNoSleepIsKept) {
  auto outcome = waiter();
  EXPECT_EQ(deadline_.at(), Clock::SteadyTime::max());
  EXPECT_EQ(clock_.pending_sleeps(), 0u);
  deadline_.arm(start_ + 10s);
  // Disarming stops the time, not the waiter: it stays queued through the hour and is released by
  // the arm() further down.
  deadline_.disarm();
  advance(1h);
  EXPECT_EQ(fired_, 0);
  EXPECT_EQ(deadline_.waiter_count(), 1u);
  deadline_.arm(start_);
  run_until_idle(io_);
  EXPECT_EQ(fired_, 1);
}

TEST_F(DeadlineTest, ADeadlineThatGoesAwayAbortsItsWaiters) {
  auto doomed = std::make_unique<Deadline>(clock_);
  doomed->arm(start_ + 10s);
  auto outcome = start(io_, [&doomed]() -> awaitable<void> { co_await doomed->wait(); });
  run_until_idle(io_);
  doomed.reset();
  run_until_idle(io_);
  EXPECT_TRUE(outcome->aborted()) << outcome->what();
  EXPECT_EQ(clock_.pending_sleeps(), 0u);
}

// Tasks on a multi-threaded runtime race a notify, a cancel and a deadline, fired from the test
// thread: every race ends once, and nothing is left waiting in any primitive.
TEST(WaitAnyOnRuntime, EveryRaceEndsOnceAndLeavesNothing) {
  constexpr int kTasks = 300;
  ManualClock clock;
  Notify notify;
  auto [sender, receiver] = make_cancel_signal();
  std::atomic<int> ended{0};
  std::array<std::atomic<int>, 3> wins{};
  {
    Runtime runtime(4, 1);
    std::vector<std::unique_ptr<Deadline>> deadlines;
    for (int i = 0; i < kTasks; ++i) {
      // Held by pointer so that the address given to the task stays the same when the vector
      // grows.
      auto& deadline = *deadlines.emplace_back(std::make_unique<Deadline>(clock));
      // 1, 2 or 3 seconds by i % 3, so 100 tasks for each time.
      deadline.arm(clock.steady_now() + std::chrono::seconds(1 + i % 3));
      // `i`, `receiver` and the deadline's address are copied, since they would change or end with
      // the loop while the tasks run on other threads.
      runtime.spawn([&, i, receiver, deadline = &deadline]() -> awaitable<void> {
        const std::uint64_t seen = notify.epoch();
        Wait first = i % 2 == 0 ? notify.when_notified_after(seen) : receiver.when_cancelled();
        const std::size_t won = co_await wait_any(std::move(first), deadline->when_reached());
        // Slot 0 counts wins of the notify (even i), slot 1 those of the cancel (odd i), slot 2
        // those of the deadline.
        wins[won == 0 ? static_cast<std::size_t>(i % 2) : 2].fetch_add(1);
        ended.fetch_add(1);
      });
    }
    // Waits until the 300 tasks are parked, each counted once, in the notify or in the receiver. A
    // notify sent before a task had read its epoch would be missed by that task.
    ASSERT_TRUE(testing::eventually(
        [&] { return notify.waiter_count() + receiver.waiter_count() == kTasks; }));
    clock.advance(1s);  // the deadlines of one second, a third of the tasks
    ASSERT_TRUE(testing::eventually([&] { return ended.load() == kTasks / 3; }));
    // Ends the other 200: those with i % 3 of 1 or 2, half of them on the notify and half on the
    // cancel.
    notify.notify_all();
    sender.cancel();
    ASSERT_TRUE(testing::eventually([&] { return ended.load() == kTasks; }));
    EXPECT_EQ(wins[0] + wins[1] + wins[2], kTasks);
    // The clock moved once, by one second, so the deadlines of 2 and 3 seconds cannot have won.
    EXPECT_EQ(wins[2].load(), kTasks / 3);
    // No polling is needed: a race returns after its losers have ended too, and `ended` is raised
    // after that.
    EXPECT_EQ(notify.waiter_count(), 0u);
    EXPECT_EQ(receiver.waiter_count(), 0u);
    for (const auto& deadline : deadlines) EXPECT_EQ(deadline->waiter_count(), 0u);
    // The deadlines were declared after the runtime and so are destroyed before it; it is stopped
    // while they still exist.
    runtime.stop();
  }
}

TEST(DeadlineOnSystemClock, FiresOnTheRealClockAcrossReArms) {
  boost::asio::io_context io;
  Deadline deadline(system_clock());
  deadline.arm(system_clock().steady_now() + 1h);
  int fired = 0;
  auto outcome = start(io, [&]() -> awaitable<void> {
    co_await deadline.wait();
    ++fired;
  });
  // Parks the waiter on the hour-long sleep first, so that the arm() below has one to replace.
  run_until_idle(io);
  deadline.arm(system_clock().steady_now() + 2ms);  // earlier: the hour-long sleep is replaced
  // run_for() returns once no work is left, so ten seconds is a limit, not the usual duration. Had
  // the old sleep stayed, `fired` would still be 0 at that limit.
  io.run_for(10s);
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(outcome->succeeded()) << outcome->what();
}

}  // namespace
}  // namespace tessary::async
