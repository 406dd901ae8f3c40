#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "local_mcp/computer_use_link.hpp"
#include "local_mcp/server_record.hpp"
#include "uyap/esign.hpp"
#include "uyap/mcp_reply.hpp"

namespace tessary::uyap {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kComputerToolsLogTarget = "app_lib::computer::tools";

// The record is not a built-in server's: the relay answers "no local server for this
// connection".
struct NotBuiltIn {
  friend bool operator==(const NotBuiltIn&, const NotBuiltIn&) = default;
};
// A built-in record whose url names no server of this build.
struct BuiltinFailure {
  std::string text;
  friend bool operator==(const BuiltinFailure&, const BuiltinFailure&) = default;
};
using BuiltinDispatch = std::variant<NotBuiltIn, BuiltinFailure, BuiltinMcpReply>;

// What the computer server runs on: computer use's link (none until registered) and the
// per-exchange context the relay built for its tool calls.
struct ComputerServerContext {
  local_mcp::ComputerUseLink* link = nullptr;
  local_mcp::ComputerCallIdentity identity{};
};

// The computer server's session slot when computer use has registered none.
local_mcp::McpSessionSlot& computer_fallback_session();

// Answers one relayed HTTP exchange as the built-in "computer" or "uyap" MCP server (streamable
// HTTP, JSON-RPC 2.0, no server-push stream). `version` is the application's version. Every
// borrowed input must outlive the exchange; it may be dropped at any wait.
boost::asio::awaitable<BuiltinDispatch> builtin_mcp_dispatch(
    const local_mcp::ServerRecord& record, std::string_view method, const HeaderList& headers,
    std::string_view body, UyapState& uyap, const EsignTransport& esign,
    ComputerServerContext computer, std::string_view version);

}  // namespace tessary::uyap
