#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/json/read_error.hpp"
#include "local_mcp/server_record.hpp"

namespace tessary::local_mcp {
class LocalMcpState;
}

namespace tessary::local_mcp::relay {

inline constexpr std::string_view kRelayLogTarget = "app_lib::local_mcp::relay";
// The session's own keepalive, written as it stands.
inline constexpr std::string_view kKeepalivePing = R"({"type":"ping","v":1})";

// Frames from the relay, tagged by "type".
struct HttpRequestFrame {
  std::string request_id;
  std::string connection_id;
  std::string method;
  std::vector<HeaderPair> headers;
  std::optional<std::string> body;  // standard base64; none for no body
  friend bool operator==(const HttpRequestFrame&, const HttpRequestFrame&) = default;
};
struct CancelFrame {
  std::string request_id;
  friend bool operator==(const CancelFrame&, const CancelFrame&) = default;
};
struct PingFrame {
  friend bool operator==(const PingFrame&, const PingFrame&) = default;
};
struct PongFrame {
  friend bool operator==(const PongFrame&, const PongFrame&) = default;
};
struct HelloAckFrame {
  std::vector<std::string> hosted;
  friend bool operator==(const HelloAckFrame&, const HelloAckFrame&) = default;
};
struct ConnectionRevokedFrame {
  std::string connection_id;
  friend bool operator==(const ConnectionRevokedFrame&, const ConnectionRevokedFrame&) = default;
};
using S2C = std::variant<HttpRequestFrame, CancelFrame, PingFrame, PongFrame, HelloAckFrame,
                         ConnectionRevokedFrame>;

// Reads one frame strictly: a JSON object with a known "type" and its required members, each
// at most once and of its type; other members ("v" among them) are skipped; nothing but white
// space may follow.
std::expected<S2C, json::ReadError> relay_s2c_read(std::string_view text);

// A (connection id, relay token) pair the device announces.
using RelayConnection = std::pair<std::string, std::string>;

// Frames to the relay.
struct HelloFrame {
  std::string device_id;
  std::vector<RelayConnection> connections;
  std::string version;
};
struct ConnectionsUpdateFrame {
  std::vector<RelayConnection> connections;
};
struct HttpResponseFrame {
  std::string request_id;
  std::uint16_t status = 200;
  std::vector<HeaderPair> headers;
};
struct HttpBodyFrame {
  std::string request_id;
  std::string data;  // standard base64
};
struct HttpEndFrame {
  std::string request_id;
};
struct HttpErrorFrame {
  std::string request_id;
  std::string code;  // "upstream_error" or "cancelled"
  std::string message;
};
struct PongReplyFrame {};
using C2S = std::variant<HelloFrame, ConnectionsUpdateFrame, HttpResponseFrame, HttpBodyFrame,
                         HttpEndFrame, HttpErrorFrame, PongReplyFrame>;

// Compact JSON: "type", "v": 1, then the frame's members in their fixed order.
std::string relay_c2s_write(const C2S& frame);

// The connections to announce for `org_id`: none unless the signed-in identity belongs to that
// organisation; otherwise the organisation's registered built-in records (the computer one only
// for the signed-in person), in record order.
boost::asio::awaitable<std::vector<RelayConnection>> relay_connections_collect(LocalMcpState& state,
                                                                               std::string org_id);

}  // namespace tessary::local_mcp::relay
