/*
 * Checks the two decision functions directly, with hand-made errors and time points, so no test
 * opens a socket or waits. The first test fixes log texts and end codes, the second the failure
 * count and the immediate reconnect.
 */
#include "computer_browser_ws/browser_loop_steps.hpp"

#include <gtest/gtest.h>

namespace tessary::computer_browser_ws {
namespace {

using net::websocket::Error;
using net::websocket::ErrorKind;

// 499 and 500 sit on either side of the limit between ending and retrying, and 429 is the one
// status below it that retries.
TEST(BrowserConnectFailure, RetriesOnlyTimeoutsBusyAndServerAnswersAndTransportErrors) {
  struct Case {
    Error error;
    const char* log;
    // nullopt means the loop goes on and tries again.
    std::optional<std::string> end_code;
  };
  const Case cases[] = {
      {{ErrorKind::kTimeout, "timed out", 0, ""},
       "computer_browser_subscribe: connect timed out",
       std::nullopt},
      {{ErrorKind::kRefused, "", 404, ""}, "computer_browser_subscribe: http 404", "http_404"},
      {{ErrorKind::kRefused, "", 401, ""}, "computer_browser_subscribe: http 401", "http_401"},
      {{ErrorKind::kRefused, "", 499, ""}, "computer_browser_subscribe: http 499", "http_499"},
      {{ErrorKind::kRefused, "", 429, ""},
       "computer_browser_subscribe: http 429 (retryable)",
       std::nullopt},
      {{ErrorKind::kRefused, "", 500, ""},
       "computer_browser_subscribe: http 500 (retryable)",
       std::nullopt},
      {{ErrorKind::kRefused, "", 503, ""},
       "computer_browser_subscribe: http 503 (retryable)",
       std::nullopt},
      {{ErrorKind::kTransport, "Connection refused", 0, ""},
       "computer_browser_subscribe: connect failed: Connection refused",
       std::nullopt},
      {{ErrorKind::kClosed, "stream truncated", 0, ""},
       "computer_browser_subscribe: connect failed: stream truncated",
       std::nullopt},
      {{ErrorKind::kBadUrl, "no host", 0, ""},
       "computer_browser_subscribe: bad url: no host",
       "bad_url"},
  };
  // The end code check prints the log text, which differs from row to row and so names the failing
  // one.
  for (const auto& c : cases) {
    const auto failure = browser_connect_failure(c.error);
    EXPECT_EQ(failure.log, c.log);
    EXPECT_EQ(failure.end_code, c.end_code) << c.log;
  }
}

TEST(BrowserReconnectPlan, ReconnectsAtOnceAtMostOncePerIntervalAfterMessages) {
  using namespace std::chrono_literals;
  // An arbitrary start; only differences to it matter.
  const std::chrono::steady_clock::time_point t0{100s};
  const auto interval = std::chrono::steady_clock::duration{10s};

  // A first connection with messages: failures reset, no wait.
  auto plan = browser_reconnect_plan(true, 3, std::nullopt, t0, interval);
  EXPECT_EQ(plan.failures, 0u);
  EXPECT_TRUE(plan.at_once);

  // Another one 2 s later backs off; 10 s later it is fast again.
  plan = browser_reconnect_plan(true, 0, t0, t0 + 2s, interval);
  EXPECT_EQ(plan.failures, 0u);
  EXPECT_FALSE(plan.at_once);
  // Exactly 10 s counts as elapsed, because the comparison is >=.
  EXPECT_TRUE(browser_reconnect_plan(true, 0, t0, t0 + 10s, interval).at_once);

  // A connection without messages counts as a failure and always backs off.
  plan = browser_reconnect_plan(false, 4, std::nullopt, t0, interval);
  EXPECT_EQ(plan.failures, 5u);
  // No earlier fast reconnect stands in the way here, so the missing messages alone cause the
  // wait.
  EXPECT_FALSE(plan.at_once);
}

}  // namespace
}  // namespace tessary::computer_browser_ws
