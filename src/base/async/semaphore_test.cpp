/*
 * Drives AsyncSemaphore through counting, queueing, cancellation and destruction on one thread.
 * Coroutines given to start() are queued on an io_context and move when run_until_idle() runs it,
 * so between two such calls the state is fixed and exact counts can be compared. A typical test
 * parks coroutines in acquire(), releases or cancels from outside, then runs again and checks who
 * was served. Permits are RAII objects, so the place a Permit lives in, be it a local, a vector or
 * a coroutine frame, decides when it comes back.
 */
#include "base/async/semaphore.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/cancel.hpp"
#include "base/async/clock_sleep.hpp"
#include "base/async/manual_clock.hpp"
#include "base/async/run_until_idle.hpp"
#include "base/async/test_support.hpp"

namespace tessary::async {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using testing::start;

TEST(AsyncSemaphore, PermitsAreCountedAndReturned) {
  AsyncSemaphore semaphore(2);
  auto first = semaphore.try_acquire();
  auto second = semaphore.try_acquire();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(semaphore.try_acquire());
  EXPECT_EQ(semaphore.available(), 0u);

  // Moving hands the permit over without returning it. `first` is still an engaged optional, now
  // around an empty Permit, so first->held() may be asked and available() stays at 0.
  AsyncSemaphore::Permit moved = std::move(*first);
  EXPECT_FALSE(first->held());
  EXPECT_EQ(semaphore.available(), 0u);
  moved.release();
  moved.release();  // a second release is a no-op
  EXPECT_EQ(semaphore.available(), 1u);
  second.reset();
  EXPECT_EQ(semaphore.available(), 2u);
}

TEST(AsyncSemaphore, WaitersAreServedInArrivalOrder) {
  boost::asio::io_context io;
  AsyncSemaphore semaphore(2);
  std::vector<AsyncSemaphore::Permit> held;
  held.push_back(std::move(*semaphore.try_acquire()));
  held.push_back(std::move(*semaphore.try_acquire()));

  std::vector<int> order;
  std::vector<AsyncSemaphore::Permit> granted;
  for (int i = 0; i < 4; ++i) {
    // `i` is copied because the loop variable is gone by the time the coroutine runs.
    start(io, [&, i]() -> awaitable<void> {
      granted.push_back(co_await semaphore.acquire());
      order.push_back(i);
    });
  }
  run_until_idle(io);
  EXPECT_EQ(semaphore.waiter_count(), 4u);

  // The front waiter gets the permit at once, before its coroutine has resumed; hence the refusal
  // below with no run in between.
  held[0].release();
  EXPECT_FALSE(semaphore.try_acquire());  // the permit went to waiter 0, no barging
  run_until_idle(io);
  EXPECT_EQ(order, std::vector<int>{0});

  // Two permits come back, one for waiter 1 and one for waiter 2, so waiter 3 still waits.
  held[1].release();
  granted[0].release();
  run_until_idle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // granted[0] is already empty, so clearing returns the permits of waiters 1 and 2: one goes to
  // waiter 3, one stays free. The second clear() drops waiter 3's, which makes 2.
  granted.clear();
  run_until_idle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  granted.clear();
  EXPECT_EQ(semaphore.available(), 2u);
}

// A holder that loses a race unwinds, and its permit goes to the next waiter.
TEST(AsyncSemaphore, PermitReturnedWhenTheHoldingCoroutineIsCancelled) {
  boost::asio::io_context io;
  ManualClock clock;
  AsyncSemaphore semaphore(1);
  auto [stop, on_stop] = make_cancel_signal();
  bool next_got_it = false;

  start(io, [&, on_stop]() -> awaitable<void> {
    auto hold = [&]() -> awaitable<void> {
      auto permit = co_await semaphore.acquire();
      co_await sleep_for(clock, 24h);
    };
    // When the stop wins, `||` cancels the sleep inside hold(), whose frame unwinds and destroys
    // its permit. The lambda `hold` lives in this frame, which outlasts the race.
    co_await (hold() || on_stop.wait());
  });
  start(io, [&]() -> awaitable<void> {
    auto permit = co_await semaphore.acquire();
    next_got_it = true;
  });
  run_until_idle(io);
  EXPECT_EQ(semaphore.available(), 0u);
  EXPECT_EQ(semaphore.waiter_count(), 1u);

  stop.cancel();
  run_until_idle(io);
  // The waiter took the permit and ended, so its own Permit has come back too. The clock did not
  // move: the cancellation removed the day-long sleep.
  EXPECT_TRUE(next_got_it);
  EXPECT_EQ(semaphore.available(), 1u);
  EXPECT_EQ(clock.pending_sleeps(), 0u);
}

// Coroutines destroyed without resuming (their io_context goes away) give their permits back,
// including one that had just been handed over to a waiter.
TEST(AsyncSemaphore, PermitReturnedWhenTheCoroutineIsDestroyed) {
  AsyncSemaphore semaphore(1);  // outlives the io_context
  {
    boost::asio::io_context io;
    // Declared after `io`, so destroyed before it: the cancelled waits are queued on a context
    // that no longer runs, and the frames are destroyed rather than resumed.
    boost::asio::steady_timer never(io, std::chrono::hours(24));
    start(io, [&]() -> awaitable<void> {
      auto permit = co_await semaphore.acquire();
      co_await never.async_wait(boost::asio::use_awaitable);
    });
    start(io, [&]() -> awaitable<void> {
      auto permit = co_await semaphore.acquire();
      co_await never.async_wait(boost::asio::use_awaitable);
    });
    run_until_idle(io);
    EXPECT_EQ(semaphore.available(), 0u);
    EXPECT_EQ(semaphore.waiter_count(), 1u);
  }
  // The count is 1 whichever frame went first, since a permit handed to a waiter that can no
  // longer resume has to come back as well.
  EXPECT_EQ(semaphore.available(), 1u);
  EXPECT_EQ(semaphore.waiter_count(), 0u);
}

TEST(AsyncSemaphore, CancelledWaiterLeavesTheQueue) {
  boost::asio::io_context io;
  AsyncSemaphore semaphore(1);
  auto held = semaphore.try_acquire();
  auto [give_up, on_give_up] = make_cancel_signal();
  int winner = -1;
  bool second_got_it = false;
  start(io, [&, on_give_up]() -> awaitable<void> {
    // The result is a variant whose index names the winner: 0 for the permit, 1 for the cancel. A
    // `winner` of -1 means the race has not ended.
    auto result = co_await (semaphore.acquire() || on_give_up.wait());
    winner = static_cast<int>(result.index());
  });
  start(io, [&]() -> awaitable<void> {
    auto permit = co_await semaphore.acquire();
    second_got_it = true;
  });
  run_until_idle(io);
  give_up.cancel();
  run_until_idle(io);
  EXPECT_EQ(winner, 1);
  EXPECT_EQ(semaphore.waiter_count(), 1u);
  EXPECT_FALSE(second_got_it);

  held->release();
  run_until_idle(io);
  EXPECT_TRUE(second_got_it);
  EXPECT_EQ(semaphore.available(), 1u);
}

// Wants of several permits keep their place: a large want at the front holds back a small one
// behind it until its whole want is free, and every permit of an acquire comes back together.
TEST(AsyncSemaphore, SeveralPermitsAtOnceAreServedInArrivalOrder) {
  boost::asio::io_context io;
  AsyncSemaphore semaphore(10);
  auto held = semaphore.try_acquire(7);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->count(), 7u);
  // 3 of 10 are free, so a want of 4 is refused whole, without taking those 3.
  EXPECT_FALSE(semaphore.try_acquire(4));

  std::vector<int> order;
  std::vector<AsyncSemaphore::Permit> granted;
  for (auto [i, want] : {std::pair{0, 5}, std::pair{1, 2}, std::pair{2, 3}}) {
    start(io, [&, i, want]() -> awaitable<void> {
      granted.push_back(co_await semaphore.acquire(want));
      order.push_back(i);
    });
  }
  run_until_idle(io);
  EXPECT_TRUE(order.empty()) << "2 would fit the 3 free permits, but 5 waits ahead of it";
  EXPECT_FALSE(semaphore.try_acquire(1));

  // Returning 7 makes 10 free, exactly 5 + 2 + 3, so one release serves the three waiters and
  // leaves 0.
  held->release();
  run_until_idle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(semaphore.available(), 0u);
  granted[0].release();
  EXPECT_EQ(semaphore.available(), 5u);
  granted.clear();
  EXPECT_EQ(semaphore.available(), 10u);
}

TEST(AsyncSemaphore, ACancelledLargeWantLetsTheWantsBehindItThrough) {
  boost::asio::io_context io;
  AsyncSemaphore semaphore(4);
  auto held = semaphore.try_acquire(3);
  auto [stop, on_stop] = make_cancel_signal();
  bool small_served = false;
  start(io,
        [&, on_stop]() -> awaitable<void> { co_await (semaphore.acquire(4) || on_stop.wait()); });
  start(io, [&]() -> awaitable<void> {
    auto permit = co_await semaphore.acquire(1);
    small_served = true;
  });
  run_until_idle(io);
  EXPECT_FALSE(small_served);

  // No permit is released here: the departure of the front waiter must itself serve the queue
  // again, or the want of 1 would wait on beside a free permit.
  stop.cancel();
  run_until_idle(io);
  EXPECT_TRUE(small_served);
  EXPECT_EQ(semaphore.waiter_count(), 0u);
  // The small want's permit went with its coroutine, so 1 is free and these 3 make 4.
  held.reset();
  EXPECT_EQ(semaphore.available(), 4u);
}

}  // namespace
}  // namespace tessary::async
