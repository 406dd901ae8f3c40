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

// A JSON-RPC id as received, to be echoed: its compact JSON text, where a number keeps its own
// text byte for byte (123456789012345678901234567890, 1e2 and -0 come back as they were
// written); "null" when the message has none.
class JsonRpcId {
 public:
  JsonRpcId() = default;
  // The "id" of `message` unless it is absent or null; `message_text` is the JSON text the
  // message was read from, which gives a number its own text.
  static JsonRpcId of(const json::Value& message, std::string_view message_text);
  bool is_null() const { return text_ == "null"; }
  const std::string& text() const { return text_; }
  friend bool operator==(const JsonRpcId&, const JsonRpcId&) = default;

 private:
  std::string text_ = "null";
};

// The texts of the messages of a body that was read as `value`: each element of an array (in
// order), or the whole body.
std::vector<std::string_view> jsonrpc_message_texts(const json::Value& value,
                                                    std::string_view body);

// Status, "content-type": "application/json", "mcp-session-id" when given, the JSON text.
BuiltinMcpReply mcp_json_reply(std::uint16_t status, const std::optional<std::string>& session,
                               std::string json_text);
// Status, only "mcp-session-id" when given, no body.
BuiltinMcpReply mcp_empty_reply(std::uint16_t status, const std::optional<std::string>& session);

// The reply objects as compact JSON text, members in byte order:
// {"id", "jsonrpc": "2.0", "result"}.
std::string jsonrpc_result_value(const JsonRpcId& id, const json::Value& result);
// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}.
std::string jsonrpc_error_value(const JsonRpcId& id, std::int64_t code, std::string_view message);
// {"id", "jsonrpc": "2.0", and `member_name` ("error" or "result"): `member`}, in byte order.
std::string jsonrpc_reply_text(const JsonRpcId& id, std::string_view member_name,
                               const json::Value& member);
// -32001 "session not found; re-initialize" with id null.
std::string mcp_session_missing_reply();
// The value of the first header named "mcp-session-id" in any letter case, or none.
std::optional<std::string> mcp_session_header(const HeaderList& headers);

// {"content": [{"text", "type": "text"}], "isError": true}, every "computer_needs_approval:"
// of the text replaced by "computer needs approval".
json::Value tool_error_result(std::string_view text);

}  // namespace tessary::uyap
