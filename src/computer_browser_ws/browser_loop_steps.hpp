#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "net/websocket/client.hpp"

namespace tessary::computer_browser_ws {

// The durations and limits of the view's loop. Tests shorten them; the product uses the
// defaults.
struct BrowserSubscribePolicy {
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds idle_limit{40'000};
  std::chrono::milliseconds idle_limit_remote_closed{660'000};
  std::chrono::milliseconds send_timeout{10'000};  // pongs, input messages and the close
  std::chrono::milliseconds credit_interval{1'000};
  std::chrono::milliseconds fast_reconnect_interval{10'000};
  std::uint32_t max_failures = 11;  // more failed attempts in a row than this end the loop
  std::size_t message_limit = 2 * 1024 * 1024;
};

// What a failed connection attempt means for the loop: the warning to log and, when the loop
// ends, the "stream_error" code to send. Without a code the attempt counts as a failure and is
// retried after the back-off.
struct ConnectFailure {
  std::string log{};
  std::optional<std::string> end_code{};
};

ConnectFailure browser_connect_failure(const net::websocket::Error& error);

// The disconnect path's decision after a connection ended.
struct ReconnectPlan {
  std::uint32_t failures = 0;
  bool at_once = false;  // reconnect without waiting; the caller then sets last fast reconnect
};

// A connection that delivered a message resets the failures and is replaced at once, but at
// most once per `fast_interval`; otherwise the failures grow and the back-off applies.
ReconnectPlan browser_reconnect_plan(bool had_message, std::uint32_t failures,
                                     std::optional<std::chrono::steady_clock::time_point> last_fast,
                                     std::chrono::steady_clock::time_point now,
                                     std::chrono::steady_clock::duration fast_interval);

}  // namespace tessary::computer_browser_ws
