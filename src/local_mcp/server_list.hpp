#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "local_mcp/local_mcp_state.hpp"
#include "local_mcp/server_record.hpp"
#include "shell/command_result.hpp"

namespace tessary::local_mcp {

// A record as the front end sees it: no secrets (token, OAuth members, header names and values,
// relay token, person and external account).
struct ServerListItem {
  std::string id;
  std::string name;
  std::string url;
  std::string auth_kind;  // "none", "static" or "oauth"
  ServerTransport transport = ServerTransport::kStreamableHttp;
  bool built_in = false;
  std::size_t headers_count = 0;
  ServerStatus status = ServerStatus::kReady;
  std::optional<std::string> connection_id;
  std::optional<std::string> org_id;
  std::optional<std::string> account_label;
  std::optional<std::string> server_name;
  std::optional<std::string> server_version;
  std::vector<ToolSummary> tools;
  std::optional<std::string> last_error;
  std::string added_at;
};

ServerListItem server_list_item(const ServerRecord& record);
std::vector<ServerListItem> server_list_items(const std::vector<ServerRecord>& records);

// The compact JSON array of the items, keys in their fixed order, absent optionals left out.
std::string local_mcp_server_list_write(const std::vector<ServerListItem>& items);

// The command: loads the store once, then lists the records.
boost::asio::awaitable<shell::Outcome> local_mcp_list(std::shared_ptr<LocalMcpState> state);

}  // namespace tessary::local_mcp
