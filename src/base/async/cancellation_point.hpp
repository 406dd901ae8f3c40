#pragma once

#include <boost/asio/awaitable.hpp>

namespace tessary::async {

// Closes a wait that hands its cancellation back as a value instead of throwing (the HTTP and
// WebSocket clients report a cancelled operation as one of their errors). When the calling
// coroutine has been cancelled meanwhile it throws boost::system::system_error(operation_aborted),
// as Asio's own waits do, so that a cancelled or aborted task ends at that wait, whatever the
// wait returned, and never acts on the value (a cancelled request is not the peer's failure).
// A coroutine that turned off throwing on cancellation (this_coro::throw_if_cancelled(false))
// goes on as before.
boost::asio::awaitable<void> cancellation_point();

}  // namespace tessary::async
