/*
 * Turns events of the member's personal feed into typed frames and runs the subscription that
 * carries them to the page. The command supplies the system clock to the run function, which hands
 * a MeFeed to the shared feed loop; MeFeed's mapping step is me_frame_of, also callable on its
 * own.
 */
#include "me_stream/me_stream_command.hpp"

#include <array>
#include <utility>

#include "base/json/writer.hpp"
#include "sse/feed_loop.hpp"

namespace tessary::me_stream {
namespace {

constexpr std::string_view kMeStreamPath = "/v2/members/me/stream";

struct Mapping {
  std::string_view type;
  std::string_view kind;
  std::string_view member;  // "item" or "ask"
};

constexpr std::array<Mapping, 4> kMappings = {{
    {"conversation.message", "conversation_message", "item"},
    {"conversation.turn_moved", "conversation_turn_moved", "item"},
    {"ask.opened", "ask_opened", "ask"},
    {"ask.closed", "ask_closed", "ask"},
}};

class MeFeed final : public sse::TypedFeed {
 public:
  explicit MeFeed(shell::Channel channel)
      : TypedFeed("me_stream_subscribe", "Me stream", std::move(channel)) {}

 protected:
  std::optional<sse::TypedFrame> map(std::string_view data) const override {
    return me_frame_of(data);
  }
};

}  // namespace

std::optional<sse::TypedFrame> me_frame_of(std::string_view data) {
  // Data that does not read, such as an event without a type or with "ask" given twice, yields no
  // frame instead of an error.
  auto record = json::read_record<MeEventDto>(data);
  if (!record) return std::nullopt;
  for (const Mapping& mapping : kMappings) {
    if (record->type != mapping.type) continue;
    const std::optional<json::RawValue>& value =
        mapping.member == "item" ? record->item : record->ask;
    std::string fields;
    json::ObjectWriter object(fields);
    // Appends the raw text, so a number such as 1E5 or 12345678901234567890123 arrives exactly as
    // it was sent.
    object.key(mapping.member).append(value ? value->text() : std::string_view("null"));
    // Has to come before `fields` is moved out, as it completes the object.
    object.close();
    return sse::TypedFrame{mapping.kind, std::move(fields)};
  }
  return std::nullopt;
}

bool me_frame_send(const shell::Channel& channel, const sse::TypedFrame& frame) {
  return sse::typed_frame_send(channel, frame.kind, frame.data);
}

boost::asio::awaitable<shell::Outcome> me_stream_subscribe_run(
    sse::SubscriptionGuard subscription, shell::Channel on_frame,
    std::shared_ptr<gateway::GatewayState> state, async::Clock& clock) {
  // A local of this coroutine, so it stays alive until the awaited loop has ended.
  MeFeed feed(std::move(on_frame));
  co_return co_await sse::feed_subscribe_run(std::move(state), std::move(subscription),
                                             std::string(kMeStreamPath), feed, clock);
}

boost::asio::awaitable<shell::Outcome> me_stream_subscribe(
    sse::SubscriptionGuard subscription, shell::Channel on_frame,
    std::shared_ptr<gateway::GatewayState> state) {
  co_return co_await me_stream_subscribe_run(std::move(subscription), std::move(on_frame),
                                             std::move(state), async::system_clock());
}

}  // namespace tessary::me_stream
