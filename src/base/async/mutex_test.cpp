/*
 * Tests the coroutine mutex for exclusion, arrival order, cancellation and destruction.
 * Single-threaded tests take the lock with try_lock() first, so that the coroutines started next
 * have to queue, and poll the io_context to move them on. The multi-threaded ones spawn tasks on a
 * four-worker runtime and wait for an atomic count of finished tasks before they look at the
 * results.
 */
#include "base/async/mutex.hpp"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/cancel.hpp"
#include "base/async/run_until_idle.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_support.hpp"

namespace tessary::async {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using testing::eventually;
using testing::start;

TEST(AsyncMutex, GuardExcludesAndUnlocks) {
  AsyncMutex mutex;
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_TRUE(guard->owns_lock());
  EXPECT_TRUE(mutex.is_locked());
  EXPECT_FALSE(mutex.try_lock());

  AsyncMutex::Guard moved = std::move(*guard);
  // The optional still contains a guard after the move, but an empty one, so ownership has to be
  // asked of the guard and not of the optional.
  EXPECT_FALSE(guard->owns_lock());
  EXPECT_TRUE(mutex.is_locked());
  moved.unlock();
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock());  // the temporary guard unlocks at once
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrderWithoutBarging) {
  boost::asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> order;
  auto held = mutex.try_lock();
  for (int i = 0; i < 5; ++i) {
    start(io, [&, i]() -> awaitable<void> {
      auto guard = co_await mutex.lock();
      order.push_back(i);
      // Suspends while holding the lock, so the other waiters get a chance to run and would show
      // up out of order if the lock let them in.
      co_await testing::yield();
    });
  }
  run_until_idle(io);
  EXPECT_EQ(mutex.waiter_count(), 5u);

  held->unlock();
  // Handed to the first waiter, which has not run yet: nobody can slip in.
  EXPECT_TRUE(mutex.is_locked());
  EXPECT_FALSE(mutex.try_lock());
  run_until_idle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(mutex.is_locked());
}

// Four worker threads, tasks on separate strands: a lost update or a data race on `counter`
// (ThreadSanitizer) shows broken exclusion.
TEST(AsyncMutex, ExcludesUnderContentionOnFourThreads) {
  constexpr int kTasks = 8;
  constexpr int kIterations = 300;
  AsyncMutex mutex;
  int counter = 0;
  std::atomic<int> finished{0};
  Runtime runtime(4, 1);
  for (int t = 0; t < kTasks; ++t) {
    runtime.spawn([](AsyncMutex& m, int& value, std::atomic<int>& done) -> awaitable<void> {
      for (int i = 0; i < kIterations; ++i) {
        auto guard = co_await m.lock();
        // Read before the suspension and written back after it: if two tasks were inside together,
        // both could read 7 and both write 8, losing one increment. With exclusion the total is 8
        // * 300 = 2400.
        const int seen = value;
        co_await testing::yield();  // hold the lock across a suspension
        value = seen + 1;
      }
      done.fetch_add(1);
    }(mutex, counter, finished));
  }
  ASSERT_TRUE(eventually([&] { return finished.load() == kTasks; }));
  // Must succeed at once, since each task counts itself finished only after its last guard has
  // gone out of scope.
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(counter, kTasks * kIterations);
}

TEST(AsyncMutex, FifoAcrossThreads) {
  constexpr int kWaiters = 16;
  AsyncMutex mutex;
  std::vector<int> order;  // written under the async mutex only
  std::atomic<int> finished{0};
  Runtime runtime(4, 1);
  auto held = mutex.try_lock();
  for (int i = 0; i < kWaiters; ++i) {
    runtime.spawn([](AsyncMutex& m, std::vector<int>& out, int id,
                     std::atomic<int>& done) -> awaitable<void> {
      auto guard = co_await m.lock();
      out.push_back(id);
      co_await testing::yield();
      // Unlocks before counting itself finished. If the guard were left to its destructor, the
      // test could see all 16 finished while the last one still held the lock, and its try_lock()
      // would fail.
      guard.unlock();
      done.fetch_add(1);
    }(mutex, order, i, finished));
    // Arrival order is the order in which the waits were queued.
    ASSERT_TRUE(
        eventually([&] { return mutex.waiter_count() == static_cast<std::size_t>(i + 1); }));
  }
  held->unlock();
  ASSERT_TRUE(eventually([&] { return finished.load() == kWaiters; }));
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  boost::asio::io_context io;
  AsyncMutex mutex;
  auto [give_up, on_give_up] = make_cancel_signal();
  auto held = mutex.try_lock();
  int raced_winner = -1;
  bool second_got_it = false;
  start(io, [&, on_give_up]() -> awaitable<void> {
    // The first wait to complete wins and the other is cancelled. Index 0 would mean the lock was
    // obtained, index 1 that the signal came first.
    auto result = co_await (mutex.lock() || on_give_up.wait());
    raced_winner = static_cast<int>(result.index());
  });
  start(io, [&]() -> awaitable<void> {
    auto guard = co_await mutex.lock();
    second_got_it = true;
  });
  run_until_idle(io);
  EXPECT_EQ(mutex.waiter_count(), 2u);

  give_up.cancel();
  run_until_idle(io);
  EXPECT_EQ(raced_winner, 1);
  EXPECT_EQ(mutex.waiter_count(), 1u);

  // The cancelled waiter was first in the queue. The unlock must reach the second one rather than
  // hand the lock to an entry that nobody is waiting on any more.
  held->unlock();
  run_until_idle(io);
  EXPECT_TRUE(second_got_it);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, DestroyingTheMutexAbortsWaiters) {
  boost::asio::io_context io;
  std::shared_ptr<testing::Outcome> outcome;
  AsyncMutex::Guard held;  // outlives the mutex
  {
    AsyncMutex mutex;
    held = std::move(*mutex.try_lock());
    outcome = start(io, [&mutex]() -> awaitable<void> { auto guard = co_await mutex.lock(); });
    run_until_idle(io);
    // Shows that the coroutine is really waiting, so the abort checked below can only come from
    // the mutex's destruction.
    ASSERT_FALSE(outcome->done());
  }
  run_until_idle(io);
  EXPECT_TRUE(outcome->aborted());
  // Releasing a guard whose mutex is already gone must still work.
  held.unlock();
}

}  // namespace
}  // namespace tessary::async
