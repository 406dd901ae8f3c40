#pragma once

#include <cstddef>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async/cancel.hpp"
#include "base/async/semaphore.hpp"

namespace tessary::uploads {

// `count` permits of `semaphore`, or none when the job's cancel fires first (the wait then
// leaves the queue).
boost::asio::awaitable<std::optional<async::AsyncSemaphore::Permit>> permits_or_cancel(
    async::AsyncSemaphore& semaphore, std::size_t count, const async::CancelReceiver& cancel);

}  // namespace tessary::uploads
