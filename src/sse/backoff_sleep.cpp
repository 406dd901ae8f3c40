/*
 * Waits out one reconnect delay, or less when cancelled, and advances the caller's attempt
 * counter.
 */
#include "sse/backoff_sleep.hpp"

#include <limits>
#include <utility>

#include "sse/cancel_or_sleep.hpp"
#include "sse/reconnect_backoff.hpp"

namespace tessary::sse {

boost::asio::awaitable<bool> backoff_sleep_or_cancel(async::Clock& clock,
                                                     std::optional<std::chrono::milliseconds> hint,
                                                     std::uint32_t& attempt,
                                                     async::CancelReceiver cancel) {
  // The delay is taken from the count before this attempt is added. The count then stops at its
  // maximum, since wrapping to 0 would restart the back-off.
  const std::chrono::milliseconds delay = reconnect_backoff_delay(attempt, hint);
  if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
  co_return co_await cancel_or_sleep(clock, delay, std::move(cancel)) == SleepOutcome::kSlept;
}

}  // namespace tessary::sse
