#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/async/clock.hpp"

namespace tessary::async {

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

}  // namespace tessary::async
