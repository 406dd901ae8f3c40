#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/async/clock.hpp"

namespace tessary::async {

class Wait;

// Suspend until `clock` reaches the deadline; a deadline already reached completes at once
// without suspending. Cancellable per operation, so a sleep can lose a race and leave nothing
// behind in the clock:
//   co_await (sleep_for(clock, 600s) || receiver.wait());
// Awaited alone, a cancelled sleep throws boost::system::system_error(operation_aborted).
// The clock must outlive the sleep.
boost::asio::awaitable<void> sleep_until(Clock& clock, Clock::SteadyTime deadline);
// The deadline is steady_now() + duration when the sleep starts; it saturates instead of
// overflowing.
boost::asio::awaitable<void> sleep_for(Clock& clock, Clock::Duration duration);

// The same sleeps as a Wait for wait_any() or unless() (wait_any.hpp), which throw nothing
// when they lose: a one-off timeout raced against a send or a cancel, on the injected clock.
// Unlike a Deadline they keep no state of their own; the time is fixed when the Wait is made
// (for when_elapsed(), saturating as sleep_for() does). The clock must outlive the Wait.
Wait when_reached(Clock& clock, Clock::SteadyTime deadline);
Wait when_elapsed(Clock& clock, Clock::Duration duration);

}  // namespace tessary::async
