#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/async/cancel.hpp"
#include "base/async/clock.hpp"

namespace tessary::sse {

enum class SleepOutcome { kSlept, kCancelled };

// Waits `delay` on `clock` unless `cancel` is set or its sender dropped first. The cancel is
// checked before the wait and again after it, so it wins when both are ready at once; a delay of
// zero or less does not suspend when the signal is untouched.
boost::asio::awaitable<SleepOutcome> cancel_or_sleep(async::Clock& clock,
                                                     async::Clock::Duration delay,
                                                     async::CancelReceiver cancel);

}  // namespace tessary::sse
