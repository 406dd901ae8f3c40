#include "sse/cancel_or_sleep.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/clock_sleep.hpp"

namespace tessary::sse {

boost::asio::awaitable<SleepOutcome> cancel_or_sleep(async::Clock& clock,
                                                     async::Clock::Duration delay,
                                                     async::CancelReceiver cancel) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (cancel.is_cancelled()) co_return SleepOutcome::kCancelled;
  if (delay > async::Clock::Duration::zero()) {
    co_await (cancel.wait() || async::sleep_for(clock, delay));
  }
  // A sleep that woke together with the cancel still counts as cancelled.
  co_return cancel.is_cancelled() ? SleepOutcome::kCancelled : SleepOutcome::kSlept;
}

}  // namespace tessary::sse
