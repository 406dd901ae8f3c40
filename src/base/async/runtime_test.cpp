/*
 * Exercises the coroutine runtime through real worker threads. Tests either block in block_on() or
 * spawn tasks that report through atomics, which the test thread polls with eventually(). The
 * death tests build their Runtime inside the dying statement and match the message left on stderr.
 */
#include "base/async/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/test_support.hpp"

namespace tessary::async {
namespace {

using boost::asio::awaitable;

TEST(Runtime, DefaultWorkerCountIsClamped) {
  EXPECT_GE(Runtime::default_worker_threads(), 2u);
  EXPECT_LE(Runtime::default_worker_threads(), 8u);
  Runtime runtime(3, 1);
  EXPECT_EQ(runtime.worker_count(), 3u);
  // The test thread is not a worker, so a live runtime in the same process makes no difference
  // here.
  EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(Runtime, BlockOnReturnsValuesAndRethrows) {
  Runtime runtime(2, 1);
  EXPECT_EQ(runtime.block_on([]() -> awaitable<int> { co_return 7; }()), 7);
  // A move-only result: block_on() has to move it out of its optional, a copy would not compile.
  auto owned = runtime.block_on(
      []() -> awaitable<std::unique_ptr<int>> { co_return std::make_unique<int>(9); }());
  EXPECT_EQ(*owned, 9);
  EXPECT_THROW(runtime.block_on([]() -> awaitable<void> {
    throw std::runtime_error("boom");
    // Makes the lambda a coroutine. Without it the throw would happen while the argument is built,
    // and block_on() would never see the exception.
    co_return;
  }()),
               std::runtime_error);
}

TEST(Runtime, SpawnedTasksRunOnNamedWorkers) {
  constexpr int kTasks = 64;
  Runtime runtime(4, 1);
  std::atomic<int> on_worker{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    // State is passed as parameters, which the coroutine frame keeps; captures would die with the
    // temporary lambda at the end of this statement.
    runtime.spawn(
        [](Runtime* expected, std::atomic<int>& good, std::atomic<int>& done) -> awaitable<void> {
          co_await testing::yield();
          // "tessary-worker" is 14 characters, 15 with its terminator, so it fits.
          char name[16] = {};
          pthread_getname_np(pthread_self(), name, sizeof name);
          if (Runtime::current() == expected && std::string(name) == "tessary-worker") good++;
          // Counted last: once `finished` reaches 64, `on_worker` is final too.
          done++;
        }(&runtime, on_worker, finished));
  }
  ASSERT_TRUE(testing::eventually([&] { return finished.load() == kTasks; }));
  EXPECT_EQ(on_worker.load(), kTasks);
}

TEST(Runtime, SpawnKeepsTheCallableAndItsCapturesAlive) {
  Runtime runtime(2, 1);
  std::atomic<bool> matched{false};
  std::atomic<bool> finished{false};
  {
    // The scope drops the test's own reference, leaving the string to the callable that spawn()
    // keeps.
    auto text = std::make_shared<std::string>("captured");
    runtime.spawn([text, &matched, &finished]() -> awaitable<void> {
      co_await testing::yield();
      co_await testing::yield();
      matched = *text == "captured";
      finished = true;
    });
  }
  ASSERT_TRUE(testing::eventually([&] { return finished.load(); }));
  EXPECT_TRUE(matched.load());
}

TEST(Runtime, StopIsIdempotentAndLeavesSuspendedTasksBehind) {
  auto runtime = std::make_unique<Runtime>(2, 1);
  std::atomic<bool> started{false};
  auto never_ends =
      std::make_shared<boost::asio::steady_timer>(runtime->executor(), std::chrono::hours(24));
  runtime->spawn([](std::shared_ptr<boost::asio::steady_timer> timer,
                    std::atomic<bool>& flag) -> awaitable<void> {
    // Set before the wait: whether stop() comes before or after the timer starts, the task is
    // unfinished.
    flag = true;
    co_await timer->async_wait(boost::asio::use_awaitable);
  }(never_ends, started));
  ASSERT_TRUE(testing::eventually([&] { return started.load(); }));
  // Leaves the last reference in the coroutine's frame, so the timer goes with the task and does
  // not outlive its io_context.
  never_ends.reset();
  runtime->stop();
  runtime->stop();
  runtime.reset();  // destroys the suspended task instead of waiting for it
}

TEST(RuntimeDeathTest, ExceptionEscapingASpawnedTaskAborts) {
  // Runs the statement in a freshly executed process instead of a bare fork, which matters once
  // threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime runtime(1, 1);
        runtime.spawn([]() -> awaitable<void> {
          throw std::runtime_error("unexpected");
          co_return;
        }());
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      "exception escaped a spawned task: unexpected");
}

TEST(RuntimeDeathTest, BlockOnFromAWorkerAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime runtime(1, 1);
        runtime.spawn([](Runtime& rt) -> awaitable<void> {
          // The only worker would be waiting for a task that only it could run.
          rt.block_on([]() -> awaitable<void> { co_return; }());
          co_return;
        }(runtime));
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      "block_on called on one of its own workers");
}

}  // namespace
}  // namespace tessary::async
