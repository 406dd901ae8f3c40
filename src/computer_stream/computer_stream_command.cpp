/*
 * Thin layer between the shell command and the shared SSE feed loop. The command form fills in the
 * default flag and the system clock, then awaits the run form, which builds the request path and
 * the feed object and hands both to the loop. Because the run form takes its clock as a parameter,
 * tests can run the same code on a manual clock.
 */
#include "computer_stream/computer_stream_command.hpp"

#include <utility>

#include "base/text/percent.hpp"
#include "sse/feed_dialects.hpp"
#include "sse/feed_loop.hpp"

namespace tessary::computer_stream {

std::string computer_stream_path(std::string_view agent_id, bool system) {
  std::string path = "/v2/agents/" + text::url_path_segment_encode(agent_id) + "/computer/stream";
  if (system) path += "?system=1";
  return path;
}

boost::asio::awaitable<shell::Outcome> computer_stream_subscribe_run(
    std::string agent_id, sse::SubscriptionGuard subscription, bool system, shell::Channel on_frame,
    std::shared_ptr<gateway::GatewayState> state, async::Clock& clock) {
  // A local of this coroutine, so it lives through the whole subscription because the loop is
  // awaited here.
  sse::PassThroughFeed feed("computer_stream_subscribe", std::move(on_frame),
                            sse::PassThroughFeed::Member::kComputer);
  co_return co_await sse::feed_subscribe_run(std::move(state), std::move(subscription),
                                             computer_stream_path(agent_id, system), feed, clock);
}

boost::asio::awaitable<shell::Outcome> computer_stream_subscribe(
    std::string agent_id, sse::SubscriptionGuard subscription, std::optional<bool> system,
    shell::Channel on_frame, std::shared_ptr<gateway::GatewayState> state) {
  // An absent flag counts as false and adds no query.
  co_return co_await computer_stream_subscribe_run(std::move(agent_id), std::move(subscription),
                                                   system.value_or(false), std::move(on_frame),
                                                   std::move(state), async::system_clock());
}

}  // namespace tessary::computer_stream
