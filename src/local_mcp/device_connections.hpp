#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway_error_body_read.hpp"
#include "local_mcp/local_mcp_state.hpp"
#include "local_mcp/server_list.hpp"
#include "local_mcp/server_record.hpp"

namespace tessary::local_mcp {

inline constexpr std::string_view kCommandsLogTarget = "app_lib::local_mcp::commands";
inline constexpr std::string_view kBuiltinUyapId = "lm_builtin_uyap";
inline constexpr std::string_view kDeviceConnectionsPath =
    "/v2/members/me/integrations/device-connections";
inline constexpr std::size_t kDiscoveredToolsLimit = 500;

// Puts the record in place of any with the same id (at the end of the list), saves, and applies
// the computer-connection rule. Returns the given record's list item.
boost::asio::awaitable<ServerListItem> builtin_server_add(LocalMcpState& state,
                                                          ServerRecord record);

// Registers the stored built-in record `server_id` as a device connection of `org_id` (trimmed)
// and hands the organisation to the relay; the record's fresh list item, or the sentence.
// `still_wanted`, when given, is asked under the store's lock once the service answered: false
// (the caller's wish was overtaken) stores nothing. A connection that the service made but the
// record does not keep (overtaken, or the record removed meanwhile) is revoked at once.
boost::asio::awaitable<std::expected<ServerListItem, std::string>> device_connection_register(
    LocalMcpState& state, std::string server_id, std::string org_id,
    std::function<bool()> still_wanted = {});

// Revokes the record's connection at the service when it has one (404 counts as done), removes
// the record and settles the relay; the sentence on failure, the record then kept. A record
// registered again while the revocation was under way keeps its new connection.
boost::asio::awaitable<std::expected<void, std::string>> device_connection_revoke(
    LocalMcpState& state, std::string server_id);

// The built-in "uyap" record, added now.
ServerRecord builtin_uyap_server_record(std::chrono::system_clock::time_point now,
                                        std::string_view version);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds; a time before 1970 gives 1970-01-01T00:00:00Z.
std::string now_for_added_at(std::chrono::system_clock::time_point now);

// "dr1.{org}.{device}." and 43 URL-safe base64 characters of 32 random bytes; both ids must be
// non-empty [A-Za-z0-9_-]+.
std::expected<std::string, std::string> relay_token_mint(std::string_view org_id,
                                                         std::string_view device_id);

// The body of the registration request for a record.
json::Value device_connection_body(const ServerRecord& record, std::string_view device_id,
                                   std::string_view relay_token);

// The sentence for a failed registration call.
std::string device_registration_failure(const gateway::GatewayApiError& error);

// The cleaned computer name, worked out once per process; none when there is none.
std::optional<std::string> device_label_current();

// relay_connected, read under its lock.
boost::asio::awaitable<bool> relay_state_read(LocalMcpState& state);

}  // namespace tessary::local_mcp
