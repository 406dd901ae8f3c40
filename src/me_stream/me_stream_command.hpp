#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async/clock.hpp"
#include "base/json/raw_value.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "gateway/gateway_state.hpp"
#include "shell/channel.hpp"
#include "shell/command_result.hpp"
#include "sse/feed_dialects.hpp"
#include "sse/stream_registries.hpp"
#include "sse/subscription_guard.hpp"

namespace tessary::me_stream {

// The data of one personal feed event; an absent item or ask counts as null. Both keep the
// service's own text.
struct MeEventDto {
  std::string type;
  std::optional<json::RawValue> item;
  std::optional<json::RawValue> ask;
};

// The MeFrame of one event's data, by its type: "conversation.message",
// "conversation.turn_moved" (with "item"), "ask.opened", "ask.closed" (with "ask"); none for any
// other type or data that does not read.
std::optional<sse::TypedFrame> me_frame_of(std::string_view data);

// Sends one MeFrame; false when the channel's page is gone.
bool me_frame_send(const shell::Channel& channel, const sse::TypedFrame& frame);

// Follows the signed-in member's personal feed and sends its MeFrames on `on_frame`
// ("connected" on every answered connection, "error" and "done" when it ends), resuming after
// the last event id, until it is cancelled, refused or out of reconnections; null then, or
// not_initialized when a connection attempt finds no endpoint or no token.
boost::asio::awaitable<shell::Outcome> me_stream_subscribe_run(
    sse::SubscriptionGuard subscription, shell::Channel on_frame,
    std::shared_ptr<gateway::GatewayState> state, async::Clock& clock);

// The me_stream_subscribe command.
boost::asio::awaitable<shell::Outcome> me_stream_subscribe(
    sse::SubscriptionGuard subscription, shell::Channel on_frame,
    std::shared_ptr<gateway::GatewayState> state);

}  // namespace tessary::me_stream

template <>
struct tessary::json::RecordTraits<tessary::me_stream::MeEventDto> {
  using M = tessary::me_stream::MeEventDto;
  static constexpr std::string_view kName = "MeEventDto";
  static constexpr auto kFields =
      std::make_tuple(field("type", &M::type), field("item", &M::item), field("ask", &M::ask));
};
