#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"

namespace tessary::uyap {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One answered exchange of a built-in MCP server.
struct BuiltinMcpReply {
  std::uint16_t status = 200;
  HeaderList headers;  // at most "content-type", then "mcp-session-id"
  std::string body;    // empty or one JSON text

  friend bool operator==(const BuiltinMcpReply&, const BuiltinMcpReply&) = default;
};

// Status, "content-type": "application/json", "mcp-session-id" when given, the value's compact
// JSON (object members in byte order).
BuiltinMcpReply mcp_json_reply(std::uint16_t status, const std::optional<std::string>& session,
                               const json::Value& value);
// Status, only "mcp-session-id" when given, no body.
BuiltinMcpReply mcp_empty_reply(std::uint16_t status, const std::optional<std::string>& session);

// {"id", "jsonrpc": "2.0", "result"}.
json::Value jsonrpc_result_value(const json::Value& id, json::Value result);
// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}.
json::Value jsonrpc_error_value(const json::Value& id, std::int64_t code, std::string_view message);
// -32001 "session not found; re-initialize" with id null.
json::Value mcp_session_missing_reply();
// The value of the first header named "mcp-session-id" in any letter case, or none.
std::optional<std::string> mcp_session_header(const HeaderList& headers);

// {"content": [{"text", "type": "text"}], "isError": true}, every "computer_needs_approval:"
// of the text replaced by "computer needs approval".
json::Value tool_error_result(std::string_view text);

}  // namespace tessary::uyap
