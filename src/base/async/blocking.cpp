/*
 * Runs blocking work on a fixed set of threads and resumes the coroutines waiting for it. PoolCore
 * guards the job queue and the stop flag with one mutex, while BlockingPool owns the threads and
 * shares the core with them. A job leaves the queue in one of three ways: a thread takes it,
 * cancellation withdraws it, or stop() drops it. Jobs run and waiters are resumed with the mutex
 * released.
 */
#include "base/async/blocking.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "base/async/detail/pending.hpp"
#include "base/async/detail/wait_queue.hpp"

namespace tessary::async {
namespace detail {

// Must be owned by a shared_ptr, since submit_waiting() calls shared_from_this(). The pool threads
// hold references of their own.
class PoolCore : public std::enable_shared_from_this<PoolCore> {
 public:
  using Signature = void(boost::system::error_code);

  struct Job {
    std::move_only_function<void()> work;
    // The coroutine to resume once `work` has returned; empty for submit().
    std::optional<Pending<Signature>> waiter;
  };
  using Ticket = WaitQueue<Job>::Ticket;

  void submit(std::move_only_function<void()> work) {
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    jobs_.push(Job{std::move(work), std::nullopt});
    lock.unlock();
    ready_.notify_one();
  }

  void submit_waiting(std::move_only_function<void()> work, Pending<Signature> waiter) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
      // Unlocked first, so that nothing resume() sets off runs under the mutex.
      lock.unlock();
      resume(std::move(waiter), boost::system::error_code(boost::asio::error::operation_aborted));
      return;
    }
    auto [ticket, stored] = jobs_.push(Job{std::move(work), std::move(waiter)});
    // Hooked up while the mutex is still held: no thread can take the job, and move its waiter
    // away, before this is done.
    withdraw_on_cancel(*stored.waiter, shared_from_this(), ticket);
    lock.unlock();
    ready_.notify_one();
  }

  // A withdrawn job never runs.
  void withdraw(Ticket ticket) {
    std::unique_lock lock(mutex_);
    std::optional<Job> job = jobs_.take(ticket);
    lock.unlock();
    // No job here means it has already left the queue. If it was started, run_thread() resumes the
    // waiter when the work ends.
    if (job && job->waiter) {
      resume(std::move(*job->waiter),
             boost::system::error_code(boost::asio::error::operation_aborted));
    }
  }

  void run_thread() {
    for (;;) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Stopping wins over jobs still queued.
      if (stopping_) return;
      Job job = jobs_.pop_front();
      lock.unlock();
      try {
        // Exceptions of run_blocking() callables are caught inside their job, so they do not reach
        // these handlers.
        job.work();
      } catch (const std::exception& error) {
        std::fprintf(stderr, "tessary: a blocking job threw: %s\n", error.what());
        std::abort();
      } catch (...) {
        std::fprintf(stderr, "tessary: a blocking job threw a non-standard exception\n");
        std::abort();
      }
      if (job.waiter) resume(std::move(*job.waiter), boost::system::error_code{});
    }
  }

  // Queued jobs never run: their coroutines are resumed with operation_aborted, the rest are
  // destroyed.
  void stop() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    // Emptied in the same locked section that sets the flag, so no job can slip in or start in
    // between. A second call finds nothing to drop.
    std::vector<Job> dropped = jobs_.take_all();
    lock.unlock();
    ready_.notify_all();
    for (auto& job : dropped) {
      if (job.waiter) {
        resume(std::move(*job.waiter),
               boost::system::error_code(boost::asio::error::operation_aborted));
      }
    }
  }

  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  bool stopping_ = false;
  WaitQueue<Job> jobs_;
};

boost::asio::awaitable<void> run_on_pool(BlockingPool& pool, std::move_only_function<void()> job) {
  // Named before the co_await for the GCC 12 reason given at run_blocking().
  auto start = [core = pool.core_,
                job = std::move(job)](Pending<PoolCore::Signature> pending) mutable {
    core->submit_waiting(std::move(job), std::move(pending));
  };
  co_await suspend<PoolCore::Signature>(std::move(start));
}

}  // namespace detail

BlockingPool::BlockingPool(std::size_t threads, const char* name)
    : core_(std::make_shared<detail::PoolCore>()) {
  // With no thread, queued jobs would wait forever.
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    // `name` is captured as a pointer, so its text must live until the thread has set it.
    threads_.emplace_back([core = core_, name] {
      pthread_setname_np(pthread_self(), name);
      core->run_thread();
    });
  }
}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::submit(std::move_only_function<void()> job) { core_->submit(std::move(job)); }

void BlockingPool::stop() {
  // Must come before the joins, because idle threads leave their wait only once the flag is set.
  core_->stop();
  for (auto& thread : threads_) {
    // Joined threads are skipped, which lets the destructor follow an explicit stop().
    if (thread.joinable()) thread.join();
  }
}

std::size_t BlockingPool::queued_jobs() const { return core_->queued(); }

}  // namespace tessary::async
