/*
 * Waits for semaphore permits and a job's cancellation together, so a cancelled job does not keep
 * its place in the queue.
 */
#include "uploads/permit_wait.hpp"

#include <utility>

#include "base/async/wait_any.hpp"

namespace tessary::uploads {

boost::asio::awaitable<std::optional<async::AsyncSemaphore::Permit>> permits_or_cancel(
    async::AsyncSemaphore& semaphore, std::size_t count, const async::CancelReceiver& cancel) {
  // Comes before the zero case, so a cancelled job gets none even when it asks for nothing.
  if (cancel.is_cancelled()) co_return std::nullopt;
  // An empty permit means success, unlike nullopt, which means cancelled.
  if (count == 0) co_return async::AsyncSemaphore::Permit();
  co_return co_await async::unless(cancel.when_cancelled(), semaphore.acquire(count));
}

}  // namespace tessary::uploads
