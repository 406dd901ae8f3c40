/*
 * Answers an HTTP exchange for one of two built-in MCP servers, chosen by the record's url. The
 * dispatcher first offers a POST that mentions the e-sign method to the signer, then settles GET,
 * DELETE and other verbs, and only then parses the body and hands it to the chosen server's
 * handler. Both handlers check or renew the session before they answer anything. The computer
 * server takes one message per POST and passes tool calls to its link, while the uyap server also
 * takes batches and has no tools.
 */
#include "uyap/server.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "base/text/ascii.hpp"

namespace tessary::uyap {
namespace {

enum class Server { kComputer, kUyap };

// Points into `object`, so the result lives only as long as that does. A member that holds null
// still gives a pointer; nullptr means the name is absent.
const json::Value* member(const json::Value& object, std::string_view name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

bool has_method(const json::Value& message) {
  if (!message.is_object()) return false;
  const json::Value* method = member(message, "method");
  return method && method->is_string();
}

// Gives none for a non-object or a "method" that is not a string, so callers can pass any batch
// element, even a bare 7.
std::optional<std::string> method_of(const json::Value& message) {
  if (!has_method(message)) return std::nullopt;
  return message["method"].get<std::string>();
}

json::Value initialize_result(std::string_view name, std::string_view version) {
  json::Value result = json::Value::object();
  result["capabilities"] = json::Value{{"tools", json::Value::object()}};
  result["protocolVersion"] = std::string(kProtocolVersion);
  result["serverInfo"] =
      json::Value{{"name", std::string(name)}, {"version", std::string(version)}};
  return result;
}

std::string unknown_method(const JsonRpcId& id, std::string_view method) {
  return jsonrpc_error_value(id, -32601, "unknown method " + std::string(method));
}

// The "name" of a tools/call's params; empty when absent or not a string.
std::string tool_name_of(const json::Value& params) {
  if (!params.is_object()) return {};
  const json::Value* given = member(params, "name");
  return given && given->is_string() ? given->get<std::string>() : std::string();
}

void computer_call_log(std::string_view name, const local_mcp::ComputerToolOutcome& outcome) {
  if (!log::enabled(log::Level::kInfo, kComputerToolsLogTarget)) return;
  // The name comes from the caller, so one outside the built-in list is logged as "unknown". The
  // match is exact: "Snapshot" does not pass for "snapshot".
  const bool known = std::find(local_mcp::kBuiltinToolNames.begin(),
                               local_mcp::kBuiltinToolNames.end(),
                               name) != local_mcp::kBuiltinToolNames.end();
  // A negative duration is logged as 0.
  const long long ms = std::max<long long>(0, outcome.elapsed.count());
  log::info(kComputerToolsLogTarget, "computer: tool={} app={} outcome={} ms={}",
            known ? name : std::string_view("unknown"), outcome.app_label, outcome.outcome, ms);
}

local_mcp::McpSessionSlot& computer_session(const ComputerServerContext& computer) {
  // The slot depends on whether a link is present, so a session made on the fallback slot is not
  // the one checked once a link exists.
  return computer.link ? computer.link->mcp_session() : computer_fallback_session();
}

boost::asio::awaitable<BuiltinMcpReply> computer_post(const json::Value& message,
                                                      std::string_view message_text,
                                                      const HeaderList& headers,
                                                      ComputerServerContext computer,
                                                      std::string_view version) {
  // A message with "result" or "error" is a client's response and is let through to get a 202. A
  // batch is an array, so it fails here.
  const bool request_like =
      message.is_object() &&
      (has_method(message) || message.contains("result") || message.contains("error"));
  if (!request_like) {
    co_return mcp_json_reply(
        400, std::nullopt,
        jsonrpc_error_value(JsonRpcId(), -32600, "one JSON-RPC request per POST"));
  }
  local_mcp::McpSessionSlot& slot = computer_session(computer);
  const std::optional<std::string> method = method_of(message);
  std::optional<std::string> session;
  // Runs before the id is looked at, so an "initialize" without an id still replaces the session.
  if (method == "initialize") {
    session = slot.renew();
  } else {
    session = slot.get();
    // The empty slot needs its own test: with no session and no header, both sides would be none
    // and compare equal.
    if (!session || mcp_session_header(headers) != session) {
      co_return mcp_json_reply(404, std::nullopt, mcp_session_missing_reply());
    }
  }
  const JsonRpcId id = JsonRpcId::of(message, message_text);
  // Notifications and client responses stop here, so a tools/call without an id never reaches the
  // link.
  if (!method || id.is_null()) co_return mcp_empty_reply(202, session);

  std::string reply;
  if (*method == "initialize") {
    reply = jsonrpc_result_value(id, initialize_result("computer", version));
  } else if (*method == "tools/list") {
    json::Value tools = computer.link ? computer.link->tool_definitions() : json::Value::array();
    reply = jsonrpc_result_value(id, json::Value{{"tools", std::move(tools)}});
  } else if (*method == "ping") {
    reply = jsonrpc_result_value(id, json::Value::object());
  } else if (*method == "tools/call") {
    const json::Value* params = member(message, "params");
    json::Value call_params = params ? *params : json::Value(nullptr);
    if (computer.link) {
      // Taken before `call_params` is moved into the call, because the log line needs the name
      // afterwards.
      const std::string name = tool_name_of(call_params);
      local_mcp::ComputerToolOutcome outcome =
          co_await computer.link->tools_call(std::move(call_params), computer.identity);
      // The link may have written its own line for this call; the flag keeps it from being logged
      // twice.
      if (!outcome.line_logged) computer_call_log(name, outcome);
      reply = jsonrpc_result_value(id, outcome.result);
    } else {
      const std::string name = tool_name_of(call_params);
      reply =
          jsonrpc_result_value(id, tool_error_result(name + " is not one of this server's tools."));
    }
  } else {
    reply = unknown_method(id, *method);
  }
  // JSON-RPC errors such as an unknown method also go out with status 200, since the HTTP exchange
  // itself succeeded.
  co_return mcp_json_reply(200, session, std::move(reply));
}

// One reply object for a message with a method and an id, else none.
std::optional<std::string> uyap_answer(const json::Value& message, std::string_view message_text,
                                       std::string_view version) {
  const std::optional<std::string> method = method_of(message);
  const JsonRpcId id = JsonRpcId::of(message, message_text);
  if (!method || id.is_null()) return std::nullopt;
  if (*method == "initialize") return jsonrpc_result_value(id, initialize_result("uyap", version));
  if (*method == "tools/list") {
    return jsonrpc_result_value(id, json::Value{{"tools", json::Value::array()}});
  }
  if (*method == "ping") return jsonrpc_result_value(id, json::Value::object());
  if (*method == "tools/call") return jsonrpc_error_value(id, -32602, "this server has no tools");
  return unknown_method(id, *method);
}

BuiltinMcpReply uyap_post(const json::Value& value, std::string_view body,
                          const HeaderList& headers, UyapState& uyap, std::string_view version) {
  // The pointers borrow from `value`, and their order matches the texts read from `body` below.
  std::vector<const json::Value*> messages;
  if (value.is_array()) {
    for (const json::Value& element : value) messages.push_back(&element);
  } else {
    messages.push_back(&value);
  }
  bool initialize = false;
  // One "initialize" anywhere in a batch renews the session for the whole batch, which then needs
  // no session header.
  for (const json::Value* message : messages) initialize |= method_of(*message) == "initialize";
  std::optional<std::string> session;
  if (initialize) {
    session = uyap.mcp_session.renew();
  } else {
    session = uyap.mcp_session.get();
    if (!session || mcp_session_header(headers) != session) {
      return mcp_json_reply(404, std::nullopt, mcp_session_missing_reply());
    }
  }
  const std::vector<std::string_view> texts = jsonrpc_message_texts(value, body);
  std::vector<std::string> replies;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // With no text for a message, its numeric id falls back to the spelling of the parsed value.
    const std::string_view text = i < texts.size() ? texts[i] : std::string_view();
    if (auto reply = uyap_answer(*messages[i], text, version)) replies.push_back(std::move(*reply));
  }
  if (replies.empty()) return mcp_empty_reply(202, session);
  // The shape follows the request, not the number of replies: a batch with a single answer still
  // gets an array.
  if (!value.is_array()) return mcp_json_reply(200, session, std::move(replies[0]));
  std::string array;
  json::ArrayWriter writer(array);
  // Replies are appended as finished text; parsing them again would lose the ids' own spelling.
  for (const std::string& reply : replies) writer.element().append(reply);
  writer.close();
  return mcp_json_reply(200, session, std::move(array));
}

}  // namespace

local_mcp::McpSessionSlot& computer_fallback_session() {
  // One slot for the whole process, made on first use, so its session carries over between
  // exchanges.
  static local_mcp::McpSessionSlot slot;
  return slot;
}

boost::asio::awaitable<BuiltinDispatch> builtin_mcp_dispatch(
    const local_mcp::ServerRecord& record, std::string_view method, const HeaderList& headers,
    std::string_view body, UyapState& uyap, const EsignTransport& esign,
    ComputerServerContext computer, std::string_view version) {
  if (record.transport != local_mcp::ServerTransport::kBuiltIn) co_return NotBuiltIn{};
  Server server;
  if (record.url == local_mcp::kBuiltinComputerUrl) {
    server = Server::kComputer;
  } else if (record.url == local_mcp::kBuiltinUyapUrl) {
    server = Server::kUyap;
  } else {
    co_return BuiltinFailure{"this Tessary build has no built-in server for " + record.url};
  }

  const std::string upper = text::ascii_upper(method);
  // The substring search is only a quick filter. When the text merely occurs somewhere in the
  // body, `esign_forward` gives none and the exchange goes on as an ordinary POST. This comes
  // before the session check, so signing needs no session.
  if (server == Server::kUyap && upper == "POST" && body.find(kEsignMethod) != body.npos) {
    if (auto answered = co_await esign_forward(body, uyap, esign)) co_return std::move(*answered);
  }

  if (upper == "GET") {
    co_return mcp_json_reply(
        405, std::nullopt,
        jsonrpc_error_value(JsonRpcId(), -32601, "the built-in server has no server-push stream"));
  }
  if (upper == "DELETE") {
    // The session header is not consulted. A second DELETE finds the slot empty and still answers
    // 200, without the header.
    std::optional<std::string> taken =
        server == Server::kComputer ? computer_session(computer).take() : uyap.mcp_session.take();
    co_return mcp_empty_reply(200, taken);
  }
  if (upper != "POST") co_return mcp_empty_reply(405, std::nullopt);

  if (body.empty()) {
    co_return mcp_json_reply(400, std::nullopt,
                             jsonrpc_error_value(JsonRpcId(), -32600, "empty body"));
  }
  // A signed call's number that no double holds exactly must not pass for the one it rounds
  // to: it reads as NaN, which no digest takes.
  auto value =
      json::parse(body, json::ReadOptions{.inexact_whole_as_nan = server == Server::kComputer});
  if (!value) {
    co_return mcp_json_reply(400, std::nullopt,
                             jsonrpc_error_value(JsonRpcId(), -32700, "parse error"));
  }
  if (server == Server::kComputer) {
    // The parsed value and the context stay in this coroutine's frame while the call is awaited,
    // so the handler may borrow the value across its own waits.
    co_return co_await computer_post(*value, body, headers, computer, version);
  }
  co_return uyap_post(*value, body, headers, uyap, version);
}

}  // namespace tessary::uyap
