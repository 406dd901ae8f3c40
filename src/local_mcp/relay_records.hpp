#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "local_mcp/local_mcp_state.hpp"
#include "local_mcp/server_list.hpp"
#include "local_mcp/server_record.hpp"

namespace tessary::local_mcp {

inline constexpr std::string_view kRevokedElsewhere = "Disconnected from Tessary on another device";

enum class BuiltinKind { kComputer, kUyap };

// The built-in server a url names exactly, or none.
std::optional<BuiltinKind> builtin_server_kind(std::string_view url);

// A copy of the first record with `id`, taken under the read lock.
boost::asio::awaitable<std::optional<ServerRecord>> local_mcp_find_server(LocalMcpState& state,
                                                                          std::string id);
// A copy of the first built-in record whose connection_id is `connection_id`.
boost::asio::awaitable<std::optional<ServerRecord>> relay_record_by_connection(
    LocalMcpState& state, std::string connection_id);

// Sets the organisation's registered built-in records that are ready, online or offline to
// `status` (online or offline); saves only when a status changed.
boost::asio::awaitable<void> relay_records_set_status(LocalMcpState& state, std::string org_id,
                                                      ServerStatus status);

// The service withdrew a connection: its record forgets the connection (relay token and
// organisation too), goes back to ready with a note, and the computer-connection rule applies.
// None when no built-in record carries the connection.
boost::asio::awaitable<std::optional<ServerListItem>> relay_connection_revoked(
    LocalMcpState& state, std::string connection_id);

}  // namespace tessary::local_mcp
