/*
 * Turns server records into the list the front end receives, as JSON. Each record is first reduced
 * to a ServerListItem, which is where secrets drop out, and the writer then sees nothing but
 * items. local_mcp_list ties this together: load the store, copy the items under the read lock,
 * then serialise them without it.
 */
#include "local_mcp/server_list.hpp"

#include <utility>
#include <variant>

#include "base/json/writer.hpp"
#include "local_mcp/store.hpp"

namespace tessary::local_mcp {
namespace {

// Whatever is neither AuthNone nor AuthStatic is reported as "oauth", so a new alternative in
// AuthState needs its own branch here.
std::string auth_kind_of(const AuthState& auth) {
  if (std::holds_alternative<AuthNone>(auth)) return "none";
  if (std::holds_alternative<AuthStatic>(auth)) return "static";
  return "oauth";
}

// The key is requested only once there is a value; an absent optional gives no key at all, not a
// null.
void write_if(json::ObjectWriter& object, std::string_view key,
              const std::optional<std::string>& text) {
  if (text) json::write_string(object.key(key), *text);
}

// The order of the calls is the order of the keys in the output. The slug is the same for all
// items, and tools is written even when it is empty.
void item_write(std::string& out, const ServerListItem& item) {
  json::ObjectWriter object(out);
  json::write_string(object.key("id"), item.id);
  json::write_string(object.key("name"), item.name);
  json::write_string(object.key("slug"), "custom-mcp");
  json::write_string(object.key("url"), item.url);
  json::write_string(object.key("authKind"), item.auth_kind);
  json::write_string(object.key("transport"), server_transport_name(item.transport));
  // Appended as raw text, because a JSON boolean takes no quotes.
  object.key("builtIn") += item.built_in ? "true" : "false";
  json::write_u64(object.key("headersCount"), item.headers_count);
  json::write_string(object.key("status"), server_status_name(item.status));
  write_if(object, "connectionId", item.connection_id);
  write_if(object, "orgId", item.org_id);
  write_if(object, "accountLabel", item.account_label);
  write_if(object, "serverName", item.server_name);
  write_if(object, "serverVersion", item.server_version);
  {
    // Both writers append to the same string, so the array must be closed before the object's next
    // key is written.
    json::ArrayWriter tools(object.key("tools"));
    for (const ToolSummary& tool : item.tools) tool_summary_write(tools.element(), tool);
    tools.close();
  }
  write_if(object, "lastError", item.last_error);
  json::write_string(object.key("addedAt"), item.added_at);
  object.close();
}

}  // namespace

// Copies field by field, so a new record field stays hidden until it is named here. Of the headers
// just the number goes out: two headers give headers_count 2, without names or values.
ServerListItem server_list_item(const ServerRecord& record) {
  return ServerListItem{
      .id = record.id,
      .name = record.name,
      .url = record.url,
      .auth_kind = auth_kind_of(record.auth),
      .transport = record.transport,
      .built_in = record.transport == ServerTransport::kBuiltIn,
      .headers_count = record.headers.size(),
      .status = record.status,
      .connection_id = record.connection_id,
      .org_id = record.org_id,
      .account_label = record.account_label,
      .server_name = record.server_name,
      .server_version = record.server_version,
      .tools = record.tools,
      .last_error = record.last_error,
      .added_at = record.added_at,
  };
}

std::vector<ServerListItem> server_list_items(const std::vector<ServerRecord>& records) {
  std::vector<ServerListItem> items;
  items.reserve(records.size());
  for (const ServerRecord& record : records) items.push_back(server_list_item(record));
  return items;
}

std::string local_mcp_server_list_write(const std::vector<ServerListItem>& items) {
  std::string out;
  json::ArrayWriter array(out);
  for (const ServerListItem& item : items) item_write(array.element(), item);
  array.close();
  return out;
}

// Takes the shared pointer by value, which keeps the state alive while the coroutine is suspended.
boost::asio::awaitable<shell::Outcome> local_mcp_list(std::shared_ptr<LocalMcpState> state) {
  co_await local_mcp_store_load(*state);
  std::vector<ServerListItem> items;
  {
    auto servers = co_await state->servers.read();
    items = server_list_items(*servers);
  }
  co_return shell::Answer::raw_json(local_mcp_server_list_write(items));
}

}  // namespace tessary::local_mcp
