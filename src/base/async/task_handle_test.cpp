#include "base/async/task_handle.hpp"

#include <atomic>
#include <chrono>
#include <memory>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/cancel.hpp"
#include "base/async/clock_sleep.hpp"
#include "base/async/manual_clock.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_support.hpp"

namespace tessary::async {
namespace {

using boost::asio::awaitable;
using testing::eventually;

// Sets its flag when destroyed: the task's frame, and so its guards, went away.
struct Guard {
  std::shared_ptr<std::atomic<bool>> released;
  ~Guard() {
    if (released) released->store(true);
  }
};

TEST(TaskHandle, AbortEndsTheTaskAtItsNextWaitAndRunsItsGuards) {
  Runtime runtime(2, 1);
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto [never_sender, never] = make_cancel_signal();
  TaskHandle handle = TaskHandle::spawn(runtime, [released, never]() -> awaitable<void> {
    Guard guard{released};
    co_await never.wait();
  });
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  EXPECT_TRUE(eventually([&] { return handle.is_finished(); }));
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
    kept = dropped;
  }
  TaskHandle other = kept;
  kept = TaskHandle();  // every handle but one gone: the task goes on
  go_sender.cancel();
  runtime.block_on(other.wait());
  EXPECT_TRUE(ended->load());
  EXPECT_TRUE(other.is_finished());
}

TEST(TaskHandle, WaitLosesARaceWithoutEndingTheTask) {
  Runtime runtime(2, 1);
  ManualClock clock;
  auto [never_sender, never] = make_cancel_signal();
  TaskHandle handle =
      TaskHandle::spawn(runtime, [never]() -> awaitable<void> { co_await never.wait(); });
  auto raced = std::make_shared<std::atomic<bool>>(false);
  auto outcome = testing::start(runtime.make_strand(), [&, raced]() -> awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (handle.wait() || sleep_for(clock, std::chrono::seconds(2)));
    raced->store(true);
  });
  ASSERT_TRUE(eventually([&] { return clock.pending_sleeps() == 1; }));
  clock.advance(std::chrono::seconds(2));
  EXPECT_TRUE(eventually([&] { return outcome->done(); }));
  EXPECT_TRUE(raced->load());
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  EXPECT_TRUE(eventually([&] { return handle.is_finished(); }));
}

TEST(TaskHandle, AnEmptyHandleIsFinished) {
  TaskHandle handle;
  EXPECT_TRUE(handle.is_finished());
  handle.abort();
}

}  // namespace
}  // namespace tessary::async
