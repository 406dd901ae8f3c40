#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async/cancel.hpp"
#include "base/async/clock.hpp"

namespace tessary::sse {

// Waits reconnect_backoff_delay(attempt, hint) on `clock` and counts the attempt (saturating).
// True when the whole delay passed; false as soon as `cancel` is set or its sender dropped,
// including before the wait and when both are ready at once.
boost::asio::awaitable<bool> backoff_sleep_or_cancel(async::Clock& clock,
                                                     std::optional<std::chrono::milliseconds> hint,
                                                     std::uint32_t& attempt,
                                                     async::CancelReceiver cancel);

}  // namespace tessary::sse
