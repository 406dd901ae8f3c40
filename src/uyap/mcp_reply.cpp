/*
 * Turns parsed JSON-RPC messages and results into the pieces of an HTTP answer. An id is taken
 * from the message once, as text, and that text is pasted unchanged into the reply object, so a
 * number is not re-spelled by a trip through the JSON tree. The reply text then becomes the body
 * of a reply whose headers carry the content type and, when there is one, the session id.
 */
#include "uyap/mcp_reply.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/ascii.hpp"

namespace tessary::uyap {
namespace {

// The text of the last "id" member of the object `text` (a repeated key keeps its last value,
// as the tree does), or none.
std::optional<std::string_view> id_text(std::string_view text) {
  // Reads only the top level: a value is skipped whole, so an "id" nested inside "params" is not
  // taken for the message's own.
  json::Reader reader(text);
  if (!reader.begin_object()) return std::nullopt;
  std::optional<std::string_view> found;
  std::string scratch;
  for (;;) {
    auto key = reader.next_key(scratch);
    // The end of the object and a failed key read both end the search with what was found so far.
    if (!key || !*key) return found;
    const bool is_id = **key == "id";
    auto value = reader.skip_value();
    if (!value) return std::nullopt;
    if (is_id) found = *value;
  }
}

}  // namespace

JsonRpcId JsonRpcId::of(const json::Value& message, std::string_view message_text) {
  JsonRpcId id;
  if (!message.is_object()) return id;
  auto found = message.find("id");
  if (found == message.end() || found->is_null()) return id;
  // Only a number needs its source text: 1e2 stays "1e2". If that text cannot be found, the tree's
  // own spelling below is used.
  if (found->is_number()) {
    if (auto text = id_text(message_text)) {
      id.text_ = std::string(*text);
      return id;
    }
  }
  id.text_ = json::to_json(*found);
  return id;
}

std::vector<std::string_view> jsonrpc_message_texts(const json::Value& value,
                                                    std::string_view body) {
  // The views point into `body`, which must outlive them.
  if (!value.is_array()) return {body};
  std::vector<std::string_view> texts;
  json::Reader reader(body);
  if (!reader.begin_array()) return texts;
  for (;;) {
    auto more = reader.next_element();
    // A read that fails part way keeps the texts before it, so the result can be shorter than the
    // array.
    if (!more || !*more) break;
    auto element = reader.skip_value();
    if (!element) break;
    texts.push_back(*element);
  }
  return texts;
}

BuiltinMcpReply mcp_json_reply(std::uint16_t status, const std::optional<std::string>& session,
                               std::string json_text) {
  BuiltinMcpReply reply;
  reply.status = status;
  reply.headers.emplace_back("content-type", "application/json");
  if (session) reply.headers.emplace_back("mcp-session-id", *session);
  reply.body = std::move(json_text);
  return reply;
}

BuiltinMcpReply mcp_empty_reply(std::uint16_t status, const std::optional<std::string>& session) {
  BuiltinMcpReply reply;
  reply.status = status;
  if (session) reply.headers.emplace_back("mcp-session-id", *session);
  return reply;
}

std::string jsonrpc_reply_text(const JsonRpcId& id, std::string_view member_name,
                               const json::Value& member) {
  std::string out;
  json::ObjectWriter object(out);
  // "error" sorts before "id" and "result" after "jsonrpc", so exactly one of the two tests writes
  // the member. A name sorting between "id" and "jsonrpc" would be written by neither.
  if (member_name < "id") json::write_value(object.key(member_name), member);
  object.key("id").append(id.text());
  json::write_string(object.key("jsonrpc"), "2.0");
  if (member_name > "jsonrpc") json::write_value(object.key(member_name), member);
  object.close();
  return out;
}

std::string jsonrpc_result_value(const JsonRpcId& id, const json::Value& result) {
  return jsonrpc_reply_text(id, "result", result);
}

std::string jsonrpc_error_value(const JsonRpcId& id, std::int64_t code, std::string_view message) {
  return jsonrpc_reply_text(id, "error",
                            json::Value{{"code", code}, {"message", std::string(message)}});
}

std::string mcp_session_missing_reply() {
  return jsonrpc_error_value(JsonRpcId(), -32001, "session not found; re-initialize");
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
    // Continues after the marker in the source text, so inserted words are not searched again. A
    // marker at 0 moves `at` to 24.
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
