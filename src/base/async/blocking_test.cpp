/*
 * Checks which threads blocking work uses, how results and exceptions come back, and what
 * cancellation and stop() do to queued jobs. Where a pool has to be busy, a job is parked on a
 * shared future and the test waits until it is seen running before going on, so the outcome does
 * not hang on timing. States that other threads reach in their own time are polled with
 * eventually().
 */
#include "base/async/blocking.hpp"

#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/cancel.hpp"
#include "base/async/runtime.hpp"
#include "base/async/test_support.hpp"

namespace tessary::async {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;

std::string thread_name() {
  // Linux thread names take at most 15 characters and a null. The zeroed buffer gives an empty
  // string if the call fails.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheRuntime) {
  Runtime runtime(2, 2);
  struct Seen {
    std::string job_thread;
    std::string resumed_thread;
    Runtime* resumed_runtime = nullptr;
  };
  const Seen seen = runtime.block_on([]() -> awaitable<Seen> {
    Seen result;
    // Without a pool argument the job goes to the current runtime's pool, so this must run in a
    // coroutine on a runtime worker.
    result.job_thread = co_await run_blocking([] { return thread_name(); });
    result.resumed_thread = thread_name();
    result.resumed_runtime = Runtime::current();
    co_return result;
  }());
  EXPECT_EQ(seen.job_thread, "tessary-block");
  EXPECT_EQ(seen.resumed_thread, "tessary-worker");
  EXPECT_EQ(seen.resumed_runtime, &runtime);
}

// Long work filling its lane twice over leaves the short lane free: a short job still runs.
TEST(RunLongBlocking, LongWorkCannotHoldTheThreadsOfShortWork) {
  Runtime runtime(2, 4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  std::atomic<int> finished{0};
  // Eight holders for a lane expected to run four at a time: four block in wait() and the other
  // four stay queued behind them.
  for (int i = 0; i < 8; ++i) {
    runtime.spawn([&running, &finished, released]() -> awaitable<void> {
      // Named first: GCC 12 destroys a capturing closure temporary in a co_await twice.
      auto hold = [&running, released] {
        ++running;
        released.wait();
        return thread_name();
      };
      const std::string lane = co_await run_long_blocking(std::move(hold));
      EXPECT_EQ(lane, "tessary-long");
      ++finished;
    });
  }
  // The count rests at four until the release, because no holder can return before it.
  ASSERT_TRUE(testing::eventually([&] { return running.load() == 4; }));

  // block_on() holds its caller, so it runs on a thread of its own and the test can put a time
  // limit on the answer.
  auto short_job = std::async(std::launch::async, [&runtime] {
    return runtime.block_on([]() -> awaitable<std::string> {
      co_return co_await run_blocking([] { return thread_name(); });
    }());
  });
  const bool answered = short_job.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Released before the assertion: on failure the test returns at once, and the destructor of the
  // std::async future would otherwise wait for a short job still stuck behind the holders.
  release.set_value();
  ASSERT_TRUE(answered) << "a short job waited behind long ones";
  EXPECT_EQ(short_job.get(), "tessary-block");
  // The coroutines refer to the local counters, so all eight must be done before the test returns.
  ASSERT_TRUE(testing::eventually([&] { return finished.load() == 8; }));
}

TEST(RunBlocking, DeliversValuesMoveOnlyResultsVoidAndExceptions) {
  Runtime runtime(2, 2);
  // The pool comes in as a parameter, which the coroutine frame keeps, instead of as a capture.
  runtime.block_on([](BlockingPool& pool) -> awaitable<void> {
    const int value = co_await run_blocking(pool, [] { return 42; });
    EXPECT_EQ(value, 42);

    std::unique_ptr<std::string> owned =
        co_await run_blocking(pool, [] { return std::make_unique<std::string>("moved"); });
    EXPECT_EQ(*owned, "moved");

    // Named first: GCC 12 destroys a capturing closure temporary in a co_await twice.
    auto move_only_job = [r = std::make_unique<int>(5)] { return *r + 1; };
    const int from_move_only_job = co_await run_blocking(pool, std::move(move_only_job));
    EXPECT_EQ(from_move_only_job, 6);

    bool ran = false;
    // A plain bool is enough, since the coroutine resumes after the job has returned. The closure
    // holds just a reference, so there is nothing for it to destroy.
    co_await run_blocking(pool, [&ran] { ran = true; });
    EXPECT_TRUE(ran);

    bool caught = false;
    try {
      // The explicit int return type selects the branch that stores a value. The throw leaves that
      // value empty, and the exception is rethrown before it would be read.
      co_await run_blocking(pool, []() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& error) {
      caught = std::string(error.what()) == "disk on fire";
    }
    EXPECT_TRUE(caught);
  }(runtime.blocking_pool()));
}

TEST(BlockingPool, StartsJobsInSubmissionOrder) {
  std::vector<int> order;
  std::promise<void> all_done;
  {
    // With one thread, starting order is also running order, and `order` needs no lock.
    BlockingPool pool(1);
    for (int i = 0; i < 20; ++i) pool.submit([&order, i] { order.push_back(i); });
    // Leaving the scope stops the pool, which would drop jobs still queued. This last job signals
    // that the twenty before it have run.
    pool.submit([&all_done] { all_done.set_value(); });
    all_done.get_future().wait();
  }
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

// The pool's only thread is busy: a queued job can be withdrawn by cancellation and never runs.
TEST(RunBlocking, CancellationWithdrawsAQueuedJob) {
  Runtime runtime(2, 1);
  std::promise<void> gate;
  std::shared_future<void> gate_open = gate.get_future().share();
  std::promise<void> busy;
  runtime.blocking_pool().submit([gate_open, &busy] {
    busy.set_value();
    gate_open.wait();
  });
  // Once this returns, the gate job has left the queue, so a queue length of 1 further down can
  // mean only the job to be withdrawn.
  busy.get_future().wait();

  auto [stop, on_stop] = make_cancel_signal();
  std::atomic<bool> job_ran{false};
  auto outcome = testing::start(runtime.make_strand(), [&, on_stop]() -> awaitable<void> {
    // The operator finishes with the first side to succeed and cancels the other. Index 1 is the
    // stop signal; the job winning would give 0.
    auto result = co_await (run_blocking([&job_ran] { job_ran = true; }) || on_stop.wait());
    EXPECT_EQ(result.index(), 1u);
  });
  ASSERT_TRUE(testing::eventually([&] { return runtime.blocking_pool().queued_jobs() == 1; }));
  stop.cancel();
  ASSERT_TRUE(testing::eventually([&] { return outcome->done(); }));
  EXPECT_TRUE(outcome->succeeded());
  EXPECT_EQ(runtime.blocking_pool().queued_jobs(), 0u);

  gate.set_value();
  // Anything queued behind the gate would run now; the withdrawn job must not.
  runtime.block_on(run_blocking(runtime.blocking_pool(), [] {}));
  EXPECT_FALSE(job_ran.load());
}

TEST(BlockingPool, StopAbortsQueuedWaitsAndFinishesTheRunningJob) {
  // The runtime supplies the executor on which the aborted coroutine resumes; the pool being
  // stopped is a separate one.
  Runtime runtime(2, 1);
  BlockingPool pool(1);
  std::promise<void> gate;
  std::shared_future<void> gate_open = gate.get_future().share();
  std::atomic<bool> first_finished{false};
  std::promise<void> busy;
  pool.submit([gate_open, &first_finished, &busy] {
    busy.set_value();
    gate_open.wait();
    first_finished = true;
  });
  busy.get_future().wait();
  auto queued = testing::start(
      runtime.make_strand(), [&pool]() -> awaitable<void> { co_await run_blocking(pool, [] {}); });
  ASSERT_TRUE(testing::eventually([&] { return pool.queued_jobs() == 1; }));

  // stop() joins the thread still held at the gate, so calling it here directly would block the
  // test before it could open the gate.
  std::thread stopper([&pool] { pool.stop(); });
  // The gate is still shut at this point, which shows that queued waiters are resumed without
  // waiting for the running job.
  ASSERT_TRUE(testing::eventually([&] { return queued->done(); }));
  EXPECT_TRUE(queued->aborted()) << queued->what();
  gate.set_value();
  stopper.join();
  // The stopper has been joined, so stop() had returned, and it may do so only after the running
  // job has finished.
  EXPECT_TRUE(first_finished.load());
}

}  // namespace
}  // namespace tessary::async
