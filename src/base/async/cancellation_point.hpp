#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace tessary::async {

// Closes a wait that hands its cancellation back as a value instead of throwing (the HTTP and
// WebSocket clients report a cancelled operation as one of their errors). When the calling
// coroutine has been cancelled meanwhile it throws boost::system::system_error(operation_aborted),
// as Asio's own waits do, so that a cancelled or aborted task ends at that wait, whatever the
// wait returned, and never acts on the value (a cancelled request is not the peer's failure).
// A coroutine that turned off throwing on cancellation (this_coro::throw_if_cancelled(false))
// goes on as before. Header-only, so that the clients need no link to the async library.
inline boost::asio::awaitable<void> cancellation_point() {
  const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
  const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  if (throws && state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace tessary::async
