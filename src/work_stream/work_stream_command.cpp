/*
 * Connects the work feed to the shared feed loop: the command supplies the system clock, the loop
 * reads the stream at one path, and event data is mapped to typed frames for the page's channel.
 */
#include "work_stream/work_stream_command.hpp"

#include <utility>

#include "base/json/writer.hpp"
#include "sse/feed_loop.hpp"

namespace tessary::work_stream {
namespace {

constexpr std::string_view kWorkStreamPath = "/v2/work/stream";

class WorkFeed final : public sse::TypedFeed {
 public:
  explicit WorkFeed(shell::Channel channel)
      : TypedFeed("work_stream_subscribe", "Work stream", std::move(channel)) {}

 protected:
  std::optional<sse::TypedFrame> map(std::string_view data) const override {
    return work_frame_of(data);
  }
};

}  // namespace

std::optional<sse::TypedFrame> work_frame_of(std::string_view data) {
  auto record = json::read_record<WorkEventDto>(data);
  // A missing orgId or seq leaves its optional empty; checking both here is what makes the
  // dereferences below valid.
  if (!record || record->type != "work.seq" || !record->org_id || !record->seq) {
    return std::nullopt;
  }
  std::string fields;
  json::ObjectWriter object(fields);
  json::write_string(object.key("orgId"), *record->org_id);
  json::write_u64(object.key("seq"), *record->seq);
  // The writer appends into fields, so the object is closed before the string is moved out.
  object.close();
  return sse::TypedFrame{"seq", std::move(fields)};
}

bool work_frame_send(const shell::Channel& channel, const sse::TypedFrame& frame) {
  return sse::typed_frame_send(channel, frame.kind, frame.data);
}

boost::asio::awaitable<shell::Outcome> work_stream_subscribe_run(
    sse::SubscriptionGuard subscription, shell::Channel on_frame,
    std::shared_ptr<gateway::GatewayState> state, async::Clock& clock) {
  // The loop takes the feed by reference; it lives in this coroutine's frame, and awaiting the
  // loop here keeps it alive until the stream ends.
  WorkFeed feed(std::move(on_frame));
  co_return co_await sse::feed_subscribe_run(std::move(state), std::move(subscription),
                                             std::string(kWorkStreamPath), feed, clock);
}

boost::asio::awaitable<shell::Outcome> work_stream_subscribe(
    sse::SubscriptionGuard subscription, shell::Channel on_frame,
    std::shared_ptr<gateway::GatewayState> state) {
  co_return co_await work_stream_subscribe_run(std::move(subscription), std::move(on_frame),
                                               std::move(state), async::system_clock());
}

}  // namespace tessary::work_stream
