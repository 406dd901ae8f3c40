/*
 * Throws operation_aborted when the calling coroutine has been cancelled and still has throwing on
 * cancellation enabled; both facts are read from the coroutine itself, so the caller passes
 * nothing.
 */
#include "base/async/cancellation_point.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace tessary::async {

boost::asio::awaitable<void> cancellation_point() {
  const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
  const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  if (throws && state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace tessary::async
