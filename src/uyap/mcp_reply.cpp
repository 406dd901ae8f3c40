#include "uyap/mcp_reply.hpp"

#include "base/json/writer.hpp"
#include "base/text/ascii.hpp"

namespace tessary::uyap {
BuiltinMcpReply mcp_json_reply(std::uint16_t status, const std::optional<std::string>& session,
                               const json::Value& value) {
  BuiltinMcpReply reply;
  reply.status = status;
  reply.headers.emplace_back("content-type", "application/json");
  if (session) reply.headers.emplace_back("mcp-session-id", *session);
  reply.body = json::to_json(value);
  return reply;
}

BuiltinMcpReply mcp_empty_reply(std::uint16_t status, const std::optional<std::string>& session) {
  BuiltinMcpReply reply;
  reply.status = status;
  if (session) reply.headers.emplace_back("mcp-session-id", *session);
  return reply;
}

json::Value jsonrpc_result_value(const json::Value& id, json::Value result) {
  json::Value reply = json::Value::object();
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  reply["result"] = std::move(result);
  return reply;
}

json::Value jsonrpc_error_value(const json::Value& id, std::int64_t code,
                                std::string_view message) {
  json::Value reply = json::Value::object();
  reply["error"] = json::Value{{"code", code}, {"message", std::string(message)}};
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  return reply;
}

json::Value mcp_session_missing_reply() {
  return jsonrpc_error_value(nullptr, -32001, "session not found; re-initialize");
}

std::optional<std::string> mcp_session_header(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (text::ascii_iequal(name, "mcp-session-id")) return value;
  }
  return std::nullopt;
}

json::Value tool_error_result(std::string_view text) {
  constexpr std::string_view kFrom = "computer_needs_approval:";
  constexpr std::string_view kTo = "computer needs approval";
  std::string replaced;
  for (std::size_t at = 0;;) {
    const std::size_t found = text.find(kFrom, at);
    if (found == std::string_view::npos) {
      replaced.append(text.substr(at));
      break;
    }
    replaced.append(text.substr(at, found - at));
    replaced.append(kTo);
    at = found + kFrom.size();
  }
  json::Value content = json::Value::object();
  content["text"] = std::move(replaced);
  content["type"] = "text";
  json::Value result = json::Value::object();
  result["content"] = json::Value::array({std::move(content)});
  result["isError"] = true;
  return result;
}

}  // namespace tessary::uyap
