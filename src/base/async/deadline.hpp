#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/async/clock.hpp"

namespace tessary::async {
namespace detail {
class DeadlineCore;
}

class Wait;

// A point in time on a Clock that a loop keeps and moves, instead of starting a sleep on every
// turn: an idle limit pushed back by every message, a stall limit by every piece. Moving it
// later costs no timer work: the clock sleep under it stays where it is, and when it ends
// before the deadline it is started again for the time then current. Only moving it earlier
// than that sleep replaces the sleep.
//   Deadline idle(clock);
//   for (;;) {
//     idle.arm(clock.steady_now() + 30s);
//     if (co_await wait_any(got.when_notified_after(seen), idle.when_reached()) == 1) break;
//   }
// Not armed, a deadline is never reached. Thread-safe.
class Deadline {
 public:
  explicit Deadline(Clock& clock);
  // Coroutines still waiting are resumed with operation_aborted. The clock must outlive the
  // deadline.
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Sets the time, also while coroutines wait: they then wait for the new time, at once done if
  // it has been reached.
  void arm(Clock::SteadyTime at);
  void disarm();

  // Clock::SteadyTime::max() while not armed.
  Clock::SteadyTime at() const;
  bool reached() const;

  // Completes once the clock reaches the armed time, at once if it has. Cancellable per
  // operation: a cancelled wait leaves nothing behind and throws
  // boost::system::system_error(operation_aborted) in the awaiting coroutine.
  boost::asio::awaitable<void> wait();
  // The same as a Wait for wait_any() (wait_any.hpp), which throws nothing when it is cancelled.
  Wait when_reached();

  // Coroutines waiting now.
  std::size_t waiter_count() const;

 private:
  std::shared_ptr<detail::DeadlineCore> core_;
};

}  // namespace tessary::async
