#include "spaces/space_stream_command.hpp"

#include <string_view>
#include <utility>

#include "base/text/percent.hpp"
#include "sse/feed_dialects.hpp"
#include "sse/feed_loop.hpp"

namespace tessary::spaces {

boost::asio::awaitable<shell::Outcome> space_stream_subscribe_run(
    std::string space_id, std::string sub_id, shell::Channel on_frame,
    std::shared_ptr<gateway::GatewayState> state,
    std::shared_ptr<sse::SpaceStreamRegistry> registry, std::string window_label,
    async::Clock& clock) {
  sse::PassThroughFeed feed("space_stream_subscribe", std::move(on_frame),
                            sse::PassThroughFeed::Member::kResuming);
  std::string path = "/v2/spaces/" + text::url_path_segment_encode(space_id) + "/stream";
  co_return co_await sse::feed_subscribe_run(std::move(state), std::move(registry),
                                             std::move(sub_id), std::move(window_label),
                                             std::move(path), feed, clock);
}

boost::asio::awaitable<shell::Outcome> space_stream_subscribe(
    std::string space_id, std::string sub_id, shell::Channel on_frame,
    std::shared_ptr<gateway::GatewayState> state,
    std::shared_ptr<sse::SpaceStreamRegistry> registry, shell::Webview webview) {
  co_return co_await space_stream_subscribe_run(
      std::move(space_id), std::move(sub_id), std::move(on_frame), std::move(state),
      std::move(registry), webview.label(), async::system_clock());
}

}  // namespace tessary::spaces
