#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/cancel.hpp"
#include "base/async/wait_any.hpp"

namespace tessary::async {

namespace detail {
template <class T>
struct OneShotSlot {
  std::mutex mutex;
  std::optional<T> value;  // under mutex
};
}  // namespace detail

// One-shot channel carrying one value to one waiting receiver. Dropping the sender without
// sending closes the channel.
template <class T>
class OneShotSender {
 public:
  OneShotSender(std::shared_ptr<detail::OneShotSlot<T>> slot, CancelSender wake)
      : slot_(std::move(slot)), wake_(std::move(wake)) {}

  // Hands the value over; dropped when the receiver is gone already.
  void send(T value) && {
    {
      const std::lock_guard lock(slot_->mutex);
      slot_->value = std::move(value);
    }
    wake_.cancel();
  }

  // True once the receiver no longer exists: nobody will take what is sent.
  bool receiver_gone() const { return slot_.use_count() == 1; }
  // Whether `receiver` is this channel's other end.
  template <class Receiver>
  bool pairs_with(const Receiver& receiver) const {
    return receiver.slot_ == slot_;
  }

 private:
  std::shared_ptr<detail::OneShotSlot<T>> slot_;
  CancelSender wake_;  // fired by a send or by the sender's end
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(std::shared_ptr<detail::OneShotSlot<T>> slot, CancelReceiver wake)
      : slot_(std::move(slot)), wake_(std::move(wake)) {}

  // Completes once the value came or the sender is gone; cancellable per operation.
  boost::asio::awaitable<void> wait() const { return wake_.wait(); }
  // wait() as a Wait for wait_any() (wait_any.hpp), which throws nothing when it is cancelled.
  Wait when_ready() const { return wake_.when_cancelled(); }
  // The value, or none when the sender went without sending.
  std::optional<T> take() {
    const std::lock_guard lock(slot_->mutex);
    return std::exchange(slot_->value, std::nullopt);
  }

 private:
  template <class>
  friend class OneShotSender;

  std::shared_ptr<detail::OneShotSlot<T>> slot_;
  CancelReceiver wake_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto slot = std::make_shared<detail::OneShotSlot<T>>();
  auto [sender, receiver] = make_cancel_signal();
  return {OneShotSender<T>(slot, std::move(sender)), OneShotReceiver<T>(slot, std::move(receiver))};
}

}  // namespace tessary::async
