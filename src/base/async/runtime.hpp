#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tessary::async {

class BlockingPool;

// The coroutine runtime: an io_context run by a fixed set of worker threads ("tessary-worker")
// plus a BlockingPool for work that blocks. Tasks started with spawn() each run on a strand of
// their own: one task, and the `||` branches it starts, never runs on two threads at once,
// while different tasks run in parallel. Code that co_spawns on executor() directly gets no
// such serialisation; do not use `||` there: Asio's parallel group cancels a branch from the
// thread of the other, which needs both on one strand.
//
// Coroutines waiting in a primitive of this library (signal, lock, clock...) are held by that
// primitive, not by the io_context, and are resumed by posting to their executor: cancel or
// destroy such primitives while the runtime still exists.
class Runtime {
 public:
  // std::thread::hardware_concurrency() clamped to 2..8.
  static std::size_t default_worker_threads() noexcept;
  // std::thread::hardware_concurrency() clamped to 4..16: blocking jobs mostly wait.
  static std::size_t default_blocking_threads() noexcept;

  // Starts the threads at once; counts of 0 mean 1.
  explicit Runtime(std::size_t worker_threads = default_worker_threads(),
                   std::size_t blocking_threads = default_blocking_threads());
  // stop(), then destroys whatever never finished (suspended coroutines included).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime one of whose workers is the calling thread, or nullptr.
  static Runtime* current() noexcept;

  // The io_context's executor, without a strand.
  boost::asio::any_io_executor executor() const;
  // A new strand on the io_context.
  boost::asio::any_io_executor make_strand() const;
  BlockingPool& blocking_pool() noexcept;
  // The lane for long or waiting work (whole-file hashes, part readers, child processes), as
  // many threads as the blocking pool: however much of it runs, short file work keeps its own
  // threads.
  BlockingPool& long_pool() noexcept;
  std::size_t worker_count() const noexcept;

  // Starts `task` detached on a strand of its own. An exception escaping it is a bug: it is
  // written to stderr and the process aborts.
  void spawn(boost::asio::awaitable<void> task);
  // Same for the coroutine `make()`, keeping `make` alive until the task ends, so that a lambda's
  // captures outlive its coroutine:
  //   runtime.spawn([session = shared_from_this()]() -> awaitable<void> { ... });
  void spawn(std::move_only_function<boost::asio::awaitable<void>()> make);

  // Runs `task` on the workers and blocks the calling thread until it finishes; returns its
  // result or rethrows its exception. For tests and start-up code: must not be called from a
  // worker of this runtime (that aborts), and the runtime must not be stopped meanwhile.
  template <typename T>
  T block_on(boost::asio::awaitable<T> task);

  // Stops the workers (tasks not finished stay suspended and are destroyed with the runtime),
  // joins them and then the blocking pools. Idempotent; not from a worker (that aborts).
  void stop();

 private:
  void block_on_void(boost::asio::awaitable<void> task);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <typename T>
T Runtime::block_on(boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    block_on_void(std::move(task));
  } else {
    std::optional<T> result;
    block_on_void(
        [](boost::asio::awaitable<T> inner, std::optional<T>& out) -> boost::asio::awaitable<void> {
          out.emplace(co_await std::move(inner));
        }(std::move(task), result));
    return std::move(*result);
  }
}

}  // namespace tessary::async
