#include "sse/backoff_sleep.hpp"

#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/clock_sleep.hpp"
#include "sse/reconnect_backoff.hpp"

namespace tessary::sse {

boost::asio::awaitable<bool> backoff_sleep_or_cancel(async::Clock& clock,
                                                     std::optional<std::chrono::milliseconds> hint,
                                                     std::uint32_t& attempt,
                                                     async::CancelReceiver cancel) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::chrono::milliseconds delay = reconnect_backoff_delay(attempt, hint);
  if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
  if (cancel.is_cancelled()) co_return false;
  co_await (cancel.wait() || async::sleep_for(clock, delay));
  // A sleep that woke together with the cancel still counts as cancelled.
  co_return !cancel.is_cancelled();
}

}  // namespace tessary::sse
