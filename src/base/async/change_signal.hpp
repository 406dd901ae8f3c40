#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/async/notify.hpp"

namespace tessary::async {

namespace detail {
struct ChangeShared {
  std::atomic<std::uint64_t> value{0};
  std::atomic<bool> closed{false};
  Notify notify;
};
}  // namespace detail

class ChangeReceiver;

// A watched counter, the sending side: readers take its value, writers raise it and wake every
// waiter. A waiter that took the value before a raise sees that raise, however late it starts
// waiting. Destroying the signal closes it: every receiver's wait then ends.
class ChangeSignal {
 public:
  ChangeSignal();
  ~ChangeSignal();
  ChangeSignal(const ChangeSignal&) = delete;
  ChangeSignal& operator=(const ChangeSignal&) = delete;

  std::uint64_t value() const { return shared_->value.load(std::memory_order_acquire); }

  // Raises the value by one and wakes every waiter.
  void bump();

  // Completes once the value differs from `seen` (at once when it already does). The signal
  // must outlive the wait; a waiter that may outlive it holds a receiver.
  boost::asio::awaitable<void> changed_after(std::uint64_t seen);

  // A receiver that has seen the current value.
  ChangeReceiver subscribe() const;

 private:
  std::shared_ptr<detail::ChangeShared> shared_;
};

// The receiving side of a ChangeSignal; it may outlive the signal.
class ChangeReceiver {
 public:
  // The signal's current value.
  std::uint64_t value() const { return shared_->value.load(std::memory_order_acquire); }

  // True once the value has moved past the last one this receiver saw (that value is then
  // seen); false once the signal is gone with no unseen change.
  boost::asio::awaitable<bool> changed();
  // changed() without the wait: true when the value has moved past the last one this receiver
  // saw (that value is then seen).
  bool take_change();
  // True once the signal is gone.
  bool closed() const { return shared_->closed.load(std::memory_order_acquire); }

  // For a loop that races the signal with other waits in wait_any() (wait_any.hpp): read
  // wake_epoch() before looking at take_change() and closed(), then wait on
  // when_woken_after(that epoch), which completes at the first raise or close after it.
  std::uint64_t wake_epoch() const { return shared_->notify.epoch(); }
  Wait when_woken_after(std::uint64_t epoch) const;

 private:
  friend class ChangeSignal;
  ChangeReceiver(std::shared_ptr<detail::ChangeShared> shared, std::uint64_t seen)
      : shared_(std::move(shared)), seen_(seen) {}

  std::shared_ptr<detail::ChangeShared> shared_;
  std::uint64_t seen_;
};

}  // namespace tessary::async
