/*
 * Runs coroutines on a group of worker threads that share one io_context, with two separate thread
 * pools for blocking work. Spawned tasks each get a strand, so the steps of one task never overlap
 * while different tasks run in parallel. A thread-local pointer marks the workers; it lets code on
 * a worker find its runtime's pools and stops calls that would make a worker wait for itself.
 * Misuse and exceptions that escape a task or handler end the process with a message on stderr.
 */
#include "base/async/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/async/blocking.hpp"

namespace tessary::async {
namespace {

// Set on a worker for as long as it runs the io_context and null on other threads, including those
// of the blocking pools.
thread_local Runtime* current_runtime = nullptr;

[[noreturn]] void fail(std::string_view message) {
  // A string_view need not end in a null character, so its length is passed as the precision.
  std::fprintf(stderr, "tessary: %.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

// Needs a non-null error, since rethrowing is the only way to get at its message.
[[noreturn]] void fail_with(std::string_view what, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessary: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
                 e.what());
  } catch (...) {
    std::fprintf(stderr, "tessary: %.*s: non-standard exception\n", static_cast<int>(what.size()),
                 what.data());
  }
  std::abort();
}

// hardware_concurrency() may return 0 when the count is unknown; the lower bound covers that. With
// bounds 2 and 8, 0 gives 2, 6 gives 6 and 64 gives 8.
std::size_t hardware_threads_clamped(std::size_t low, std::size_t high) {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), low, high);
}

}  // namespace

struct Runtime::Impl {
  Impl(std::size_t workers, std::size_t blocking_threads)
      : io(static_cast<int>(workers)),
        work(boost::asio::make_work_guard(io)),
        blocking(blocking_threads),
        long_lane(blocking_threads, "tessary-long") {}

  // Declared first so that it goes last: destroying it destroys the coroutines that never
  // finished, which may still touch the blocking pool's queue or post to the io_context.
  boost::asio::io_context io;
  // Keeps io.run() from returning while there is nothing to do; without it the workers could exit
  // before the first task is spawned.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  BlockingPool blocking;
  // A pool of its own for long jobs, so that they cannot occupy the threads that short blocking
  // calls wait for.
  BlockingPool long_lane;
  std::vector<std::thread> workers;
  std::mutex stop_mutex;
};

std::size_t Runtime::default_worker_threads() noexcept { return hardware_threads_clamped(2, 8); }

std::size_t Runtime::default_blocking_threads() noexcept { return hardware_threads_clamped(4, 16); }

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>(std::max<std::size_t>(worker_threads, 1), blocking_threads)) {
  // At least one worker even when zero is asked for, the same figure that was given to the
  // io_context as its concurrency hint.
  const std::size_t count = std::max<std::size_t>(worker_threads, 1);
  impl_->workers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    impl_->workers.emplace_back([this] {
      pthread_setname_np(pthread_self(), "tessary-worker");
      current_runtime = this;
      try {
        impl_->io.run();
      } catch (...) {
        fail_with("a handler on a runtime worker threw", std::current_exception());
      }
      current_runtime = nullptr;
    });
  }
}

Runtime::~Runtime() { stop(); }

Runtime* Runtime::current() noexcept { return current_runtime; }

boost::asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

boost::asio::any_io_executor Runtime::make_strand() const {
  return boost::asio::make_strand(impl_->io);
}

BlockingPool& Runtime::blocking_pool() noexcept { return impl_->blocking; }

BlockingPool& Runtime::long_pool() noexcept { return impl_->long_lane; }

std::size_t Runtime::worker_count() const noexcept { return impl_->workers.size(); }

namespace {

// co_spawn calls this at the end of every task, with a null pointer when the task finished
// normally.
void fail_on_escaped_exception(std::exception_ptr error) {
  if (error) fail_with("an exception escaped a spawned task", error);
}

// A spawned task's strand. Its executor asks for continuation: when the strand has more to run
// after a handler (the task's next step, or the turn co_spawn takes at the end of a task that
// never waited), it goes on on the same worker instead of waking another one.
boost::asio::any_io_executor task_strand(boost::asio::io_context& io) {
  return boost::asio::make_strand(
      boost::asio::prefer(io.get_executor(), boost::asio::execution::relationship.continuation));
}

}  // namespace

void Runtime::spawn(boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(task_strand(impl_->io), std::move(task), fail_on_escaped_exception);
}

void Runtime::spawn(std::move_only_function<boost::asio::awaitable<void>()> make) {
  // co_spawn keeps the callable alive along with the coroutine it makes, so a lambda with captures
  // can be passed here.
  boost::asio::co_spawn(task_strand(impl_->io), std::move(make), fail_on_escaped_exception);
}

void Runtime::block_on_void(boost::asio::awaitable<void> task) {
  // The blocked worker might be the very one the task needs; with a single worker the wait would
  // never end.
  if (current_runtime == this) fail("Runtime::block_on called on one of its own workers");
  // Shared so that a task destroyed unfinished breaks the promise instead of leaving it dangling.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  boost::asio::co_spawn(boost::asio::make_strand(impl_->io), std::move(task),
                        [done](std::exception_ptr error) {
                          if (error) {
                            done->set_exception(error);
                          } else {
                            done->set_value();
                          }
                        });
  // Rethrows in the calling thread whatever exception the task ended with.
  finished.get();
}

void Runtime::stop() {
  // A worker would end up joining itself.
  if (current_runtime == this) fail("Runtime::stop called on one of its own workers");
  // Lets several threads call stop(), and the destructor call it again: later callers wait here
  // and then find no joinable worker.
  std::lock_guard lock(impl_->stop_mutex);
  impl_->work.reset();
  // Dropping the work guard alone would let run() go on until all tasks are done. Stopping makes
  // it return after the handlers in progress; unfinished coroutines stay suspended until the
  // io_context is destroyed.
  impl_->io.stop();
  for (auto& worker : impl_->workers) {
    if (worker.joinable()) worker.join();
  }
  // The pools stop after the joins, when no worker is left that could still hand them jobs.
  impl_->blocking.stop();
  impl_->long_lane.stop();
}

namespace detail {

// Works only on a worker thread, because the pool is found through the thread-local pointer;
// elsewhere there is no runtime to choose and the process is aborted.
BlockingPool& current_blocking_pool() {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) fail("run_blocking without a pool called outside a runtime worker");
  return runtime->blocking_pool();
}

BlockingPool& current_long_pool() {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) fail("run_long_blocking called outside a runtime worker");
  return runtime->long_pool();
}

}  // namespace detail
}  // namespace tessary::async
