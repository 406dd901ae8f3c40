#include "uploads/permit_wait.hpp"

#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tessary::uploads {

using namespace boost::asio::experimental::awaitable_operators;

boost::asio::awaitable<std::optional<async::AsyncSemaphore::Permit>> permits_or_cancel(
    async::AsyncSemaphore& semaphore, std::size_t count, const async::CancelReceiver& cancel) {
  if (cancel.is_cancelled()) co_return std::nullopt;
  if (count == 0) co_return async::AsyncSemaphore::Permit();
  auto won = co_await (semaphore.acquire(count) || cancel.wait());
  if (won.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(won));
}

}  // namespace tessary::uploads
