#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "base/async/detail/pending.hpp"
#include "base/async/detail/wait_queue.hpp"

namespace tessary::async::detail {

// The waiters of a primitive whose waits end with an error code alone (a cancel signal, a
// notify, a deadline), queued under the primitive's own mutex.
using ErrorSignature = void(boost::system::error_code);
using ErrorWaitQueue = WaitQueue<Pending<ErrorSignature>>;

// Resumes every waiter taken from the queue with `error`; called with the lock given up.
inline void resume_all(std::vector<Pending<ErrorSignature>> waiters,
                       boost::system::error_code error) {
  for (auto& waiter : waiters) resume(std::move(waiter), error);
}

// A cancelled wait: takes its waiter out of `queue` under `mutex` and resumes it aborted, outside
// the lock; nothing when the waiter was resumed already.
inline void withdraw_aborted(std::mutex& mutex, ErrorWaitQueue& queue,
                             ErrorWaitQueue::Ticket ticket) {
  std::unique_lock lock(mutex);
  auto pending = queue.take(ticket);
  lock.unlock();
  if (pending) {
    resume(std::move(*pending), boost::system::error_code(boost::asio::error::operation_aborted));
  }
}

// Takes every waiter out of `queue` under `lock` and resumes them aborted once it is released.
inline void abort_all(std::unique_lock<std::mutex>& lock, ErrorWaitQueue& queue) {
  std::vector<Pending<ErrorSignature>> waiters = queue.take_all();
  lock.unlock();
  resume_all(std::move(waiters), boost::system::error_code(boost::asio::error::operation_aborted));
}

}  // namespace tessary::async::detail
