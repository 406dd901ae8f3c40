/*
 * Holds two decisions of the subscribe loop as plain functions without sockets or clocks: the
 * caller passes in the error, the counters and the time, and acts on the result.
 */
#include "computer_browser_ws/browser_loop_steps.hpp"

#include <string>

namespace tessary::computer_browser_ws {

ConnectFailure browser_connect_failure(const net::websocket::Error& error) {
  using net::websocket::ErrorKind;
  switch (error.kind) {
    case ErrorKind::kTimeout:
      return {"computer_browser_subscribe: connect timed out", std::nullopt};
    case ErrorKind::kBadUrl:
      return {"computer_browser_subscribe: bad url: " + error.message, "bad_url"};
    case ErrorKind::kRefused:
      // 429 and statuses from 500 up may pass with time, so they carry no end code; 404 ends the
      // loop with "http_404".
      if (error.status == 429 || error.status >= 500) {
        return {"computer_browser_subscribe: http " + std::to_string(error.status) + " (retryable)",
                std::nullopt};
      }
      return {"computer_browser_subscribe: http " + std::to_string(error.status),
              "http_" + std::to_string(error.status)};
    case ErrorKind::kClosed:
    case ErrorKind::kTransport:
      break;
  }
  return {"computer_browser_subscribe: connect failed: " + error.message, std::nullopt};
}

ReconnectPlan browser_reconnect_plan(bool had_message, std::uint32_t failures,
                                     std::optional<std::chrono::steady_clock::time_point> last_fast,
                                     std::chrono::steady_clock::time_point now,
                                     std::chrono::steady_clock::duration fast_interval) {
  ReconnectPlan plan;
  plan.failures = had_message ? 0 : failures + 1;
  // An interval of 10 s with the last fast reconnect 2 s ago gives false, yet the failures still
  // drop to 0.
  plan.at_once = had_message && (!last_fast || now - *last_fast >= fast_interval);
  return plan;
}

}  // namespace tessary::computer_browser_ws
