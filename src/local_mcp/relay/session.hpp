#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "local_mcp/local_mcp_state.hpp"
#include "local_mcp/relay/services.hpp"

namespace tessary::local_mcp::relay {

inline constexpr auto kTickPeriod = std::chrono::seconds(5);
inline constexpr std::int64_t kPingEverySecs = 20;
inline constexpr std::int64_t kPongWithinSecs = 15;
inline constexpr std::uint32_t kMissedPongsLimit = 2;
inline constexpr std::int64_t kSleepGapSecs = 60;

// How a session ended.
struct RelaySessionEnd {
  enum class Kind { kStopped, kEnded, kReconnecting };
  Kind kind = Kind::kStopped;
  std::string text;  // why, except for kStopped
  friend bool operator==(const RelaySessionEnd&, const RelaySessionEnd&) = default;
};

// The life of one open relay socket: the hello, keepalive pings, relayed requests to their
// forward tasks and back, nudges (connections_update), stop, cancels and revocations.
boost::asio::awaitable<RelaySessionEnd> relay_session(std::shared_ptr<const RelayServices> services,
                                                      RelaySocket& socket,
                                                      RelayTaskContext& context,
                                                      std::string device_id);

}  // namespace tessary::local_mcp::relay
