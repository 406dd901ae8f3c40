#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async/clock.hpp"
#include "base/json/record.hpp"
#include "gateway/gateway_state.hpp"
#include "shell/channel.hpp"
#include "shell/command_result.hpp"
#include "sse/feed_dialects.hpp"
#include "sse/stream_registries.hpp"
#include "sse/subscription_guard.hpp"

namespace tessary::work_stream {

// The data of one work feed event.
struct WorkEventDto {
  std::string type;
  std::optional<std::string> org_id;
  std::optional<std::uint64_t> seq;
};

// The WorkFrame of one event's data: {"kind":"seq","data":{"orgId","seq"}} for a readable
// "work.seq" record with both members, none for anything else.
std::optional<sse::TypedFrame> work_frame_of(std::string_view data);

// Sends one WorkFrame; false when the channel's page is gone.
bool work_frame_send(const shell::Channel& channel, const sse::TypedFrame& frame);

// Follows the work feed and sends its WorkFrames on `on_frame` ("connected" on every answered
// connection, "error" and "done" when it ends), resuming after the last event id, until it is
// cancelled, refused or out of reconnections; null then, or not_initialized when a connection
// attempt finds no endpoint or no token.
boost::asio::awaitable<shell::Outcome> work_stream_subscribe_run(
    sse::SubscriptionGuard subscription, shell::Channel on_frame,
    std::shared_ptr<gateway::GatewayState> state, async::Clock& clock);

// The work_stream_subscribe command.
boost::asio::awaitable<shell::Outcome> work_stream_subscribe(
    sse::SubscriptionGuard subscription, shell::Channel on_frame,
    std::shared_ptr<gateway::GatewayState> state);

}  // namespace tessary::work_stream

template <>
struct tessary::json::RecordTraits<tessary::work_stream::WorkEventDto> {
  using M = tessary::work_stream::WorkEventDto;
  static constexpr std::string_view kName = "WorkEventDto";
  static constexpr auto kFields =
      std::make_tuple(field("type", &M::type), field("orgId", &M::org_id), field("seq", &M::seq));
};
