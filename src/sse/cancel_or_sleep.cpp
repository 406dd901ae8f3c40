#include "sse/cancel_or_sleep.hpp"

#include "base/async/clock_sleep.hpp"
#include "base/async/wait_any.hpp"

namespace tessary::sse {

boost::asio::awaitable<SleepOutcome> cancel_or_sleep(async::Clock& clock,
                                                     async::Clock::Duration delay,
                                                     async::CancelReceiver cancel) {
  if (cancel.is_cancelled()) co_return SleepOutcome::kCancelled;
  if (delay > async::Clock::Duration::zero()) {
    co_await async::wait_any(cancel.when_cancelled(), async::when_elapsed(clock, delay));
  }
  // A sleep that woke together with the cancel still counts as cancelled.
  co_return cancel.is_cancelled() ? SleepOutcome::kCancelled : SleepOutcome::kSlept;
}

}  // namespace tessary::sse
