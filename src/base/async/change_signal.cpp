/*
 * Keeps a counter and a closed flag in a shared block with a Notify. Writers change the state
 * first and notify second, while waiters read the epoch first and the state second. A notification
 * that falls between a waiter's check and its suspension is therefore newer than its epoch, and
 * the wait ends instead of hanging.
 */
#include "base/async/change_signal.hpp"

#include "base/async/wait_any.hpp"

namespace tessary::async {

ChangeSignal::ChangeSignal() : shared_(std::make_shared<detail::ChangeShared>()) {}

ChangeSignal::~ChangeSignal() {
  shared_->closed.store(true, std::memory_order_release);
  shared_->notify.notify_all();
}

void ChangeSignal::bump() {
  shared_->value.fetch_add(1, std::memory_order_acq_rel);
  shared_->notify.notify_all();
}

boost::asio::awaitable<void> ChangeSignal::changed_after(std::uint64_t seen) {
  // The shared part stays alive for the wait even when this signal is destroyed meanwhile.
  const std::shared_ptr<detail::ChangeShared> shared = shared_;
  for (;;) {
    const std::uint64_t epoch = shared->notify.epoch();
    if (shared->value.load(std::memory_order_acquire) != seen) co_return;
    co_await shared->notify.wait_after(epoch);
  }
}

ChangeReceiver ChangeSignal::subscribe() const { return ChangeReceiver(shared_, value()); }

boost::asio::awaitable<bool> ChangeReceiver::changed() {
  // Only the shared part is held for the wait; seen_ lives in the receiver, which must itself stay
  // alive until this completes.
  const std::shared_ptr<detail::ChangeShared> shared = shared_;
  for (;;) {
    const std::uint64_t epoch = shared->notify.epoch();
    const std::uint64_t now = shared->value.load(std::memory_order_acquire);
    // Raises are merged: with seen_ at 1 and the value at 3, one call returns true and seen_
    // becomes 3.
    if (now != seen_) {
      seen_ = now;
      co_return true;
    }
    if (shared->closed.load(std::memory_order_acquire)) co_return false;
    co_await shared->notify.wait_after(epoch);
  }
}

bool ChangeReceiver::take_change() {
  const std::uint64_t now = shared_->value.load(std::memory_order_acquire);
  if (now == seen_) return false;
  seen_ = now;
  return true;
}

Wait ChangeReceiver::when_woken_after(std::uint64_t epoch) const {
  return shared_->notify.when_notified_after(epoch);
}

}  // namespace tessary::async
