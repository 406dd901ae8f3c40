/*
 * Implements a one-shot cancel flag shared by one sender and its receivers, with a queue of
 * suspended waiters. A wait first looks at the flag without locking and, if it is unset, joins the
 * queue through CancelState::enqueue(). A cancel sets the flag and empties the queue under one
 * lock, then resumes the waiters outside it. Sender and receivers co-own the state, so it outlives
 * whichever side goes first.
 */
#include "base/async/cancel.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "base/async/detail/error_waiters.hpp"
#include "base/async/wait_any.hpp"

namespace tessary::async {
namespace detail {

class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  using Signature = void(boost::system::error_code);
  using Ticket = WaitQueue<Pending<Signature>>::Ticket;

  // The acquire load pairs with the release store in cancel(): a thread that sees true also sees
  // what the cancelling thread wrote before it.
  bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  void cancel() {
    std::unique_lock lock(mutex_);
    if (cancelled_.load(std::memory_order_relaxed)) return;
    cancelled_.store(true, std::memory_order_release);
    // Taken in the same critical section that sets the flag. From here enqueue() adds nobody, so
    // the queue stays empty for good.
    std::vector<Pending<Signature>> waiters = waiters_.take_all();
    // Resuming happens unlocked, so that nothing resume_all() runs can find mutex_ already held by
    // this thread.
    lock.unlock();
    resume_all(std::move(waiters), boost::system::error_code{});
  }

  // The flag is checked again under the lock: a cancel between the caller's check and here
  // must not be missed.
  void enqueue(Pending<Signature> pending) {
    {
      std::lock_guard lock(mutex_);
      if (!cancelled_.load(std::memory_order_relaxed)) {
        auto [ticket, stored] = waiters_.push(std::move(pending));
        // Done while the lock is still held, so cancel() cannot take the stored entry out between
        // the push and this call.
        withdraw_on_cancel(stored, shared_from_this(), ticket);
        return;
      }
    }
    // Reached only when the flag was already set; pending has not been moved from, as the queueing
    // branch returns.
    resume(std::move(pending), boost::system::error_code{});
  }

  void withdraw(Ticket ticket) { withdraw_aborted(mutex_, waiters_, ticket); }

  std::size_t waiter_count() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> cancelled_{false};
  WaitQueue<Pending<Signature>> waiters_;
};

}  // namespace detail

namespace {

// Takes the state by value: the coroutine frame owns a reference from the moment wait() is called,
// before the awaitable first runs.
boost::asio::awaitable<void> wait_for_cancel(std::shared_ptr<detail::CancelState> state) {
  if (state->is_cancelled()) co_return;
  auto start = [state](detail::Pending<detail::CancelState::Signature> pending) {
    state->enqueue(std::move(pending));
  };
  co_await detail::suspend<detail::CancelState::Signature>(std::move(start));
}

}  // namespace

std::pair<CancelSender, CancelReceiver> make_cancel_signal() {
  auto state = std::make_shared<detail::CancelState>();
  return {CancelSender(state), CancelReceiver(state)};
}

bool CancelReceiver::is_cancelled() const noexcept { return state_->is_cancelled(); }

boost::asio::awaitable<void> CancelReceiver::wait() const { return wait_for_cancel(state_); }

// The state travels as a shared_ptr<void>, and the captureless function casts it back; the 0 is an
// argument it ignores. No check of the flag is needed here, since enqueue() resumes at once on a
// cancelled signal.
Wait CancelReceiver::when_cancelled() const {
  return Wait(state_, 0,
              [](const std::shared_ptr<void>& state, std::uint64_t,
                 detail::Pending<Wait::Signature> pending) {
                static_cast<detail::CancelState*>(state.get())->enqueue(std::move(pending));
              });
}

std::size_t CancelReceiver::waiter_count() const { return state_->waiter_count(); }

CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
  if (this != &other) {
    // Must come before state_ is overwritten, or the old signal's waiters would lose their owner
    // uncancelled. The self-assignment test above keeps a sender moved onto itself from cancelling
    // its own signal.
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelSender::~CancelSender() { cancel(); }

void CancelSender::cancel() noexcept {
  if (state_) state_->cancel();
}

// A moved-from sender has no state and reports false, even if the signal it once owned is
// cancelled.
bool CancelSender::is_cancelled() const noexcept { return state_ && state_->is_cancelled(); }

}  // namespace tessary::async
