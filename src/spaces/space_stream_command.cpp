/*
 * Runs a space's event feed by joining a pass-through feed, which names the command in its logs,
 * to the shared subscribe loop. The command itself only supplies the system clock, so the inner
 * function can run on another one.
 */
#include "spaces/space_stream_command.hpp"

#include <string_view>
#include <utility>

#include "base/text/percent.hpp"
#include "sse/feed_dialects.hpp"
#include "sse/feed_loop.hpp"

namespace tessary::spaces {

boost::asio::awaitable<shell::Outcome> space_stream_subscribe_run(
    std::string space_id, sse::SubscriptionGuard subscription, shell::Channel on_frame,
    std::shared_ptr<gateway::GatewayState> state, async::Clock& clock) {
  // The loop uses this local feed, which stays alive because the coroutine's frame lasts until the
  // awaited loop has ended.
  sse::PassThroughFeed feed("space_stream_subscribe", std::move(on_frame),
                            sse::PassThroughFeed::Member::kResuming);
  // Encoding keeps the id within one path segment: "s/1 x" becomes "s%2F1%20x".
  std::string path = "/v2/spaces/" + text::url_path_segment_encode(space_id) + "/stream";
  co_return co_await sse::feed_subscribe_run(std::move(state), std::move(subscription),
                                             std::move(path), feed, clock);
}

boost::asio::awaitable<shell::Outcome> space_stream_subscribe(
    std::string space_id, sse::SubscriptionGuard subscription, shell::Channel on_frame,
    std::shared_ptr<gateway::GatewayState> state) {
  co_return co_await space_stream_subscribe_run(std::move(space_id), std::move(subscription),
                                                std::move(on_frame), std::move(state),
                                                async::system_clock());
}

}  // namespace tessary::spaces
