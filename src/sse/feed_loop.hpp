#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async/clock.hpp"
#include "gateway/gateway_state.hpp"
#include "shell/command_result.hpp"
#include "sse/sse_event.hpp"
#include "sse/stream_registry.hpp"
#include "sse/subscription_guard.hpp"

// The loop of the live event feeds: connect with the last event id, turn events into frames,
// back off after every connection, and stop on the feed's limits. What differs between feeds
// (frames, resumption, the oversize limit, the budget's reset) is the feed's FeedDialect.
namespace tessary::sse {

inline constexpr std::string_view kFeedLogTarget = "app_lib::sse::feed";

// Consecutive failed connections that stop a feed.
inline constexpr std::uint32_t kFeedReconnectBudget = 12;
// Consecutive connections ended on an oversized event that stop a pass-through feed: more than
// this many.
inline constexpr std::uint32_t kFeedMaxOversizeRun = 2;
// A connection answered this long ago when it ends starts the back-off over.
inline constexpr std::chrono::seconds kFeedBackoffReset{30};

enum class FeedStop { kBudgetExhausted, kFrameTooLarge };

// Whether the feed goes on after a frame was handed to the channel.
enum class FeedStep { kGoOn, kOver };

// One member of the feed family. The loop calls these from the feed's task, one at a time.
class FeedDialect {
 public:
  virtual ~FeedDialect() = default;

  // The command's name, which starts every log line ("thread_stream_subscribe").
  virtual std::string_view label() const = 0;
  // Keeps the last event id and sends it as "last-event-id".
  virtual bool resumes() const { return true; }
  // Stops after more than kFeedMaxOversizeRun oversized endings in a row.
  virtual bool has_oversize_limit() const { return true; }
  // A connection that received any bytes resets the budget; otherwise one that delivered a
  // complete event and did not end oversized does.
  virtual bool bytes_reset_budget() const { return false; }

  // A 2xx answer, before its body is read.
  virtual FeedStep connected() { return FeedStep::kGoOn; }
  // An answered connection's body is over (ended, failed or given up on an oversized event).
  virtual FeedStep disconnected() { return FeedStep::kGoOn; }
  // One complete event.
  virtual FeedStep event(const SseEvent& event) = 0;
  // The body was given up on an oversized event.
  virtual FeedStep oversized() = 0;
  // A 429 or 5xx answer, before the back-off.
  virtual FeedStep retrying(int status) {
    (void)status;
    return FeedStep::kGoOn;
  }
  // Any other non-2xx answer: the feed's closing frames.
  virtual void refused(int status) = 0;
  // A limit stopped the feed: its closing frames. `last_event_id` is the resumption point.
  virtual void stopped(FeedStop why, const std::optional<std::string>& last_event_id) = 0;
};

// Runs the feed at `path` on the api endpoint's stream client until it is over, under `cancel`.
// Null then; not_initialized when a connection attempt finds no endpoint or no token. Time and
// back-off run on `clock`.
boost::asio::awaitable<shell::Outcome> feed_loop_run(const gateway::GatewayState& state,
                                                     std::string path, FeedDialect& dialect,
                                                     const async::CancelReceiver& cancel,
                                                     async::Clock& clock);

}  // namespace tessary::sse

namespace tessary::sse {

// A feed command's whole life once its subscription is made: runs the loop on that
// subscription's cancel, and removes the entry, when it is still this feed's, before the reply.
boost::asio::awaitable<shell::Outcome> feed_subscribe_run(
    std::shared_ptr<gateway::GatewayState> state, SubscriptionGuard subscription, std::string path,
    FeedDialect& dialect, async::Clock& clock);

}  // namespace tessary::sse
