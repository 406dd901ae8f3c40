#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace tessary::async {
namespace detail {
class CancelState;
}

class CancelSender;
class CancelReceiver;
class Wait;

// A fresh, uncancelled signal: one sender, any number of receivers (copy the one returned).
[[nodiscard]] std::pair<CancelSender, CancelReceiver> make_cancel_signal();

// Watch side of a cancel signal. Cheap to copy; every copy sees the same signal.
class CancelReceiver {
 public:
  bool is_cancelled() const noexcept;

  // Completes once the signal is cancelled, at once if it already is. Any number of coroutines
  // may wait; a cancel wakes them all. Cancellable per operation, so it can lose a race:
  //   co_await (receiver.wait() || sleep_for(clock, 60s));
  // A wait cancelled that way leaves nothing behind; awaited alone it throws
  // boost::system::system_error(operation_aborted). The awaitable keeps the signal alive, so
  // the receiver itself may go away while it waits.
  boost::asio::awaitable<void> wait() const;
  // wait() as a Wait for wait_any() (wait_any.hpp), which throws nothing when it is cancelled.
  Wait when_cancelled() const;

  // Coroutines currently suspended in wait().
  std::size_t waiter_count() const;

 private:
  friend std::pair<CancelSender, CancelReceiver> make_cancel_signal();
  friend class CancelSender;
  explicit CancelReceiver(std::shared_ptr<detail::CancelState> state) noexcept
      : state_(std::move(state)) {}

  std::shared_ptr<detail::CancelState> state_;
};

// Owning side of a cancel signal. Move-only; destroying (or assigning over) a sender that has
// not cancelled cancels it too, so a receiver can never wait for an owner that is gone.
class CancelSender {
 public:
  CancelSender(CancelSender&& other) noexcept = default;
  CancelSender& operator=(CancelSender&& other) noexcept;
  ~CancelSender();

  // Idempotent; thread-safe. Does nothing on a moved-from sender.
  void cancel() noexcept;
  bool is_cancelled() const noexcept;
  // Another receiver of this signal. Precondition: not moved-from.
  CancelReceiver receiver() const noexcept { return CancelReceiver(state_); }

 private:
  friend std::pair<CancelSender, CancelReceiver> make_cancel_signal();
  explicit CancelSender(std::shared_ptr<detail::CancelState> state) noexcept
      : state_(std::move(state)) {}

  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace tessary::async
