/*
 * Checks the life of a TaskHandle: abort, detach, lost and won races, a runtime that goes first,
 * and the empty handle. Apart from the empty handle's test, the tasks run on a Runtime's own
 * threads, so results cross to the test thread through shared atomics and are polled with
 * eventually(), which gives up after 20 seconds instead of hanging. Cancel signals serve as gates
 * that keep a task waiting until the test opens them, and a ManualClock makes the sleeps end on
 * demand.
 */
#include "base/async/task_handle.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/cancel.hpp"
#include "base/async/clock_sleep.hpp"
#include "base/async/manual_clock.hpp"
#include "base/async/run_until_idle.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_support.hpp"
#include "base/async/wait_any.hpp"

namespace tessary::async {
namespace {

using boost::asio::awaitable;
using testing::eventually;

// Sets its flag when destroyed: the task's frame, and so its guards, went away.
struct Guard {
  // Shared with the test, so the flag can still be read once the frame is gone. A copy of a Guard
  // would set the same flag, so the task builds its one in place.
  std::shared_ptr<std::atomic<bool>> released;
  ~Guard() {
    if (released) released->store(true);
  }
};

TEST(TaskHandle, AbortEndsTheTaskAtItsNextWaitAndRunsItsGuards) {
  Runtime runtime(2, 1);
  auto released = std::make_shared<std::atomic<bool>>(false);
  // This signal is not cancelled by the test, so the abort is what ends the wait.
  auto [never_sender, never] = make_cancel_signal();
  TaskHandle handle = TaskHandle::spawn(runtime, [released, never]() -> awaitable<void> {
    Guard guard{released};
    co_await never.wait();
  });
  EXPECT_FALSE(handle.is_finished());
  // The task may not have started yet. The abort is then remembered in the cell and delivered
  // after the start, and since the task still runs up to its first wait, the Guard exists either
  // way.
  handle.abort();
  EXPECT_TRUE(eventually([&] { return handle.is_finished(); }));
  // No polling needed: the handle turns finished after run_abortable() has returned, and by then
  // the task has unwound.
  EXPECT_TRUE(released->load());
  runtime.block_on(handle.wait());
  handle.abort();  // after the end: nothing
}

TEST(TaskHandle, DroppingTheHandleDetachesAndWaitSeesANormalEnd) {
  Runtime runtime(2, 1);
  auto [go_sender, go] = make_cancel_signal();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  TaskHandle kept;
  {
    TaskHandle dropped = TaskHandle::spawn(runtime, [go, ended]() -> awaitable<void> {
      co_await go.wait();
      ended->store(true);
    });
    // A copy shares the abort cell and the done signal, so it can wait for the task after
    // `dropped` is gone.
    kept = dropped;
  }
  TaskHandle other = kept;
  kept = TaskHandle();  // every handle but one gone: the task goes on
  go_sender.cancel();
  // `ended` is stored before the done signal fires, so it can be read as soon as this returns.
  runtime.block_on(other.wait());
  EXPECT_TRUE(ended->load());
  EXPECT_TRUE(other.is_finished());
}

TEST(TaskHandle, WaitLosesARaceWithoutEndingTheTask) {
  using Race = awaitable<void> (*)(const TaskHandle&, Clock&);
  // The races are plain function pointers, which works because the lambdas capture nothing.
  struct Case {
    const char* name;
    Race race;
  };
  const Case cases[] = {
      {"wait() || sleep",
       [](const TaskHandle& handle, Clock& clock) -> awaitable<void> {
         using namespace boost::asio::experimental::awaitable_operators;
         co_await (handle.wait() || sleep_for(clock, std::chrono::seconds(2)));
       }},
      {"when_finished() in wait_any",
       [](const TaskHandle& handle, Clock& clock) -> awaitable<void> {
         const std::size_t first = co_await wait_any(handle.when_finished(),
                                                     when_elapsed(clock, std::chrono::seconds(2)));
         EXPECT_EQ(first, 1u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime runtime(2, 1);
    ManualClock clock;
    auto [never_sender, never] = make_cancel_signal();
    TaskHandle handle =
        TaskHandle::spawn(runtime, [never]() -> awaitable<void> { co_await never.wait(); });
    auto raced = std::make_shared<std::atomic<bool>>(false);
    auto outcome = testing::start(runtime.make_strand(), [&, raced]() -> awaitable<void> {
      co_await c.race(handle, clock);
      raced->store(true);
    });
    // The sleep must be registered before the clock moves: one that started after the advance
    // would count its 2 seconds from the new time and not end.
    ASSERT_TRUE(eventually([&] { return clock.pending_sleeps() == 1; }));
    clock.advance(std::chrono::seconds(2));
    EXPECT_TRUE(eventually([&] { return outcome->done(); }));
    // Set after the race, so it tells a normal end from one by exception, which what() would then
    // describe.
    EXPECT_TRUE(raced->load()) << outcome->what();
    // Losing the race cancelled the wait on the handle, not the task; the abort below shows the
    // handle still works.
    EXPECT_FALSE(handle.is_finished());
    handle.abort();
    EXPECT_TRUE(eventually([&] { return handle.is_finished(); }));
  }
}

TEST(TaskHandle, WhenFinishedWinsOnceTheTaskEnds) {
  Runtime runtime(2, 1);
  ManualClock clock;
  auto [go_sender, go] = make_cancel_signal();
  TaskHandle handle = TaskHandle::spawn(runtime, [go]() -> awaitable<void> { co_await go.wait(); });
  // -1 stands for a race that has not ended; the positions are 0 for the task and 1 for the sleep.
  auto first = std::make_shared<std::atomic<int>>(-1);
  auto outcome = testing::start(runtime.make_strand(), [&, first]() -> awaitable<void> {
    first->store(static_cast<int>(
        co_await wait_any(handle.when_finished(), when_elapsed(clock, std::chrono::seconds(2)))));
  });
  ASSERT_TRUE(eventually([&] { return clock.pending_sleeps() == 1; }));
  go_sender.cancel();
  ASSERT_TRUE(eventually([&] { return outcome->done(); }));
  EXPECT_EQ(first->load(), 0) << outcome->what();
  EXPECT_EQ(clock.pending_sleeps(), 0u);  // the losing sleep left the clock
}

// The runtime destroys a task that never ended, and with it what the task's lambda captured,
// whether or not a handle is still held.
TEST(TaskHandle, ATaskUnfinishedWhenTheRuntimeGoesIsDestroyedWithIt) {
  for (const bool keep_handle : {false, true}) {
    SCOPED_TRACE(keep_handle ? "handle kept" : "handle dropped");
    auto captured = std::make_shared<int>(0);
    // The pointer is moved into the task's lambda, which then holds the sole strong reference, so
    // `watch` expires exactly when that lambda is destroyed.
    const std::weak_ptr<int> watch = captured;
    TaskHandle kept;
    {
      Runtime runtime(2, 1);
      auto waiting = std::make_shared<std::atomic<bool>>(false);
      TaskHandle handle = TaskHandle::spawn(
          runtime, [captured = std::move(captured), waiting]() -> awaitable<void> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                            boost::asio::steady_timer::time_point::max());
            waiting->store(true);
            co_await timer.async_wait(boost::asio::use_awaitable);
          });
      // Makes sure the runtime destroys a task that has started, not one still queued.
      ASSERT_TRUE(eventually([&] { return waiting->load(); }));
      if (keep_handle) kept = handle;
    }
    EXPECT_TRUE(watch.expired());
    // With the handle dropped, `kept` is empty and so finished. With it kept, the task did not get
    // as far as done.cancel(), so the answer rests on the sender being destroyed with the task.
    EXPECT_TRUE(kept.is_finished());
    // The destroyed task has cleared the strand in the cell, so this sets the flag and posts
    // nothing to an executor that is gone.
    kept.abort();  // after the runtime: nothing
  }
}

TEST(TaskHandle, AnEmptyHandleIsFinished) {
  TaskHandle handle;
  EXPECT_TRUE(handle.is_finished());
  handle.abort();
  boost::asio::io_context io;
  ManualClock clock;
  // No position of a race of two, so the 0 expected below must have been written by it.
  std::size_t first = 9;
  auto outcome = testing::start(io, [&]() -> awaitable<void> {
    first = co_await wait_any(handle.when_finished(), when_elapsed(clock, std::chrono::hours(1)));
  });
  run_until_idle(io);
  EXPECT_TRUE(outcome->succeeded()) << outcome->what();
  EXPECT_EQ(first, 0u);
}

}  // namespace
}  // namespace tessary::async
