/*
 * Implements the wake-all event as an epoch counter and a queue of suspended waits, both under one
 * mutex in a shared core. A notify raises the epoch and empties the queue; a wait names the epoch
 * it has seen and is queued only while that is still the current one. All forms of waiting,
 * including the one for wait_any(), end in the same enqueue step, which makes that decision.
 */
#include "base/async/notify.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "base/async/detail/error_waiters.hpp"
#include "base/async/wait_any.hpp"

namespace tessary::async {
namespace detail {

class NotifyCore : public std::enable_shared_from_this<NotifyCore> {
 public:
  using Signature = void(boost::system::error_code);
  using Ticket = WaitQueue<Pending<Signature>>::Ticket;

  void notify_all() {
    std::unique_lock lock(mutex_);
    ++epoch_;
    std::vector<Pending<Signature>> waiters = waiters_.take_all();
    // Waiters are resumed outside the lock, so the mutex is not held while their executors are
    // called. One that waits again joins the emptied queue under the new epoch.
    lock.unlock();
    resume_all(std::move(waiters), boost::system::error_code{});
  }

  std::uint64_t epoch() const {
    std::lock_guard lock(mutex_);
    return epoch_;
  }

  // Every queued waiter waits for the epoch after the current one, so one notify wakes all.
  void enqueue(std::uint64_t seen, Pending<Signature> pending) {
    {
      std::lock_guard lock(mutex_);
      // Compared under the same lock that notify_all() takes. If a caller saw epoch 4 and a notify
      // made it 5 before this point, queueing would sleep through to 6; the wait is completed
      // right away instead.
      if (epoch_ == seen) {
        auto [ticket, stored] = waiters_.push(std::move(pending));
        withdraw_on_cancel(stored, shared_from_this(), ticket);
        return;
      }
    }
    resume(std::move(pending), boost::system::error_code{});
  }

  void withdraw(Ticket ticket) { withdraw_aborted(mutex_, waiters_, ticket); }

  void abort_waiters() {
    std::unique_lock lock(mutex_);
    abort_all(lock, waiters_);
  }

  std::size_t waiter_count() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t epoch_ = 0;
  WaitQueue<Pending<Signature>> waiters_;
};

}  // namespace detail

namespace {

boost::asio::awaitable<void> wait_after_core(std::shared_ptr<detail::NotifyCore> core,
                                             std::uint64_t seen) {
  // Shortcut that avoids suspending when a notify has already come. It decides nothing for good:
  // the epoch may still change before enqueue() checks it again.
  if (core->epoch() != seen) co_return;
  auto start = [core, seen](detail::Pending<detail::NotifyCore::Signature> pending) {
    core->enqueue(seen, std::move(pending));
  };
  co_await detail::suspend<detail::NotifyCore::Signature>(std::move(start));
}

// The epoch is read when the wait starts (first resumed), not when wait() is called.
boost::asio::awaitable<void> wait_core(std::shared_ptr<detail::NotifyCore> core) {
  const std::uint64_t seen = core->epoch();
  co_await wait_after_core(std::move(core), seen);
}

}  // namespace

Notify::Notify() : core_(std::make_shared<detail::NotifyCore>()) {}

Notify::~Notify() { core_->abort_waiters(); }

void Notify::notify_all() { core_->notify_all(); }

std::uint64_t Notify::epoch() const { return core_->epoch(); }

boost::asio::awaitable<void> Notify::wait() { return wait_core(core_); }

boost::asio::awaitable<void> Notify::wait_after(std::uint64_t seen) {
  return wait_after_core(core_, seen);
}

Wait Notify::when_notified_after(std::uint64_t seen) const {
  return Wait(core_, seen,
              [](const std::shared_ptr<void>& core, std::uint64_t seen,
                 detail::Pending<Wait::Signature> pending) {
                // The cast back from void is valid because the pointer given to Wait above is this
                // object's NotifyCore.
                static_cast<detail::NotifyCore*>(core.get())->enqueue(seen, std::move(pending));
              });
}

std::size_t Notify::waiter_count() const { return core_->waiter_count(); }

}  // namespace tessary::async
