#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tessary::async {

class BlockingPool;

namespace detail {
class PoolCore;
// Runs `job` on `pool` and resumes the caller on its own executor once it has returned.
boost::asio::awaitable<void> run_on_pool(BlockingPool& pool, std::move_only_function<void()> job);
// The blocking pool of the runtime whose worker runs the calling thread; aborts when there is
// none.
BlockingPool& current_blocking_pool();
// The same runtime's lane for long work.
BlockingPool& current_long_pool();
}  // namespace detail

// Fixed set of threads, separate from the coroutine workers, for work that blocks: files,
// hashing, waiting for child processes. Jobs start in submission order.
class BlockingPool {
 public:
  // At least one thread. Threads are named `name` (at most 15 bytes).
  explicit BlockingPool(std::size_t threads, const char* name = "tessary-block");
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Fire and forget. A job must not throw: that is a bug and aborts the process.
  void submit(std::move_only_function<void()> job);

  // Lets running jobs finish and joins the threads. Queued jobs never run: a coroutine waiting
  // in run_blocking() is resumed with operation_aborted, submit() jobs are destroyed. Later
  // submissions are treated the same way. Idempotent; not from a pool thread.
  void stop();

  std::size_t thread_count() const noexcept { return threads_.size(); }
  std::size_t queued_jobs() const;

 private:
  friend boost::asio::awaitable<void> detail::run_on_pool(BlockingPool& pool,
                                                          std::move_only_function<void()> job);

  std::shared_ptr<detail::PoolCore> core_;
  std::vector<std::thread> threads_;
};

// Runs `f()` on `pool` and resumes the calling coroutine on its own executor with the result
// (void and move-only results are fine); an exception from `f` is rethrown in the coroutine.
// Per-operation cancellation withdraws the job while it is still queued (the coroutine then
// throws boost::system::system_error(operation_aborted)); once started, it runs to the end and
// its result is delivered.
// With GCC 12, name a lambda that captures by value before awaiting it:
//   auto hash = [bytes = std::move(bytes)] { return sha256(bytes); };
//   auto digest = co_await run_blocking(pool, std::move(hash));
// GCC 12 destroys an aggregate temporary (such a closure, or a struct built with braces) twice
// when it appears inside a co_await expression.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F f) {
  using Result = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<Result>, "run_blocking returns values; return a copy");
  std::exception_ptr error;
  if constexpr (std::is_void_v<Result>) {
    std::move_only_function<void()> job = [&f, &error]() noexcept {
      try {
        f();
      } catch (...) {
        error = std::current_exception();
      }
    };
    co_await detail::run_on_pool(pool, std::move(job));
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<Result> result;
    std::move_only_function<void()> job = [&f, &error, &result]() noexcept {
      try {
        result.emplace(f());
      } catch (...) {
        error = std::current_exception();
      }
    };
    co_await detail::run_on_pool(pool, std::move(job));
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }
}

// Same on the blocking pool of the current runtime; call it from a coroutine running on a
// Runtime's workers.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    co_await run_blocking(detail::current_blocking_pool(), std::move(f));
  } else {
    co_return co_await run_blocking(detail::current_blocking_pool(), std::move(f));
  }
}

// run_blocking on the current runtime's lane for long or waiting work: a hash of a whole file, a
// part's reader, a child process waited for. Short file work stays on run_blocking(f), so no
// amount of long work can hold every thread it needs.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_long_blocking(F f) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    co_await run_blocking(detail::current_long_pool(), std::move(f));
  } else {
    co_return co_await run_blocking(detail::current_long_pool(), std::move(f));
  }
}

// Starts `job` on the blocking pool of the current runtime without waiting for it; call it from
// a Runtime's workers. A job must not throw.
inline void spawn_blocking(std::move_only_function<void()> job) {
  detail::current_blocking_pool().submit(std::move(job));
}

}  // namespace tessary::async
