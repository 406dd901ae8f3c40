#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway_host.hpp"
#include "gateway/gateway_state.hpp"

namespace tessary::gateway {

// gateway_call_target with the host's stream client in place of its request client: for
// long-lived event streams, which the request client's read limit would cut.
boost::asio::awaitable<std::optional<CallTarget>> gateway_stream_call_target(
    const GatewayState& state, GatewayHost host);

}  // namespace tessary::gateway
