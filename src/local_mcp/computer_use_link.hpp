#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"

namespace tessary::computer {
// The per-call context of computer tool calls; defined by the computer-use tools.
struct ToolCallContext;
}  // namespace tessary::computer

namespace tessary::local_mcp {

// One MCP session id slot: the current id or none. Held only to read, replace or take the id.
class McpSessionSlot {
 public:
  // Makes a fresh id (a random version-4 UUID as 32 lowercase hex digits), stores and returns it.
  std::string renew();
  std::optional<std::string> get() const;
  // Leaves the slot empty and returns what it held.
  std::optional<std::string> take();

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> id_;
};

// A random version-4 UUID written as 32 lowercase hexadecimal digits without hyphens.
std::string mcp_session_id_new();

// What one computer tool call yields for the JSON-RPC reply and the relay's log line.
struct ComputerToolOutcome {
  json::Value result;     // the MCP tool result object
  std::string outcome;    // "ok", "refused", "failed", "sidecar_error", "device_error", ...
  std::string app_label;  // "-" when none
  std::chrono::steady_clock::time_point started{};
  bool logged = false;  // the answer already logged its own line (a refused attendance record)
};

// What the local MCP code needs of computer use, registered by computer use at start-up. Until
// one is registered the reset is skipped, the session end does nothing, the computer server
// keeps a process-wide session slot, lists no tools and refuses every tool call.
class ComputerUseLink {
 public:
  virtual ~ComputerUseLink() = default;

  // Resets the computer-use approvals (policy generation, ledger, grants, asks, reset signal).
  // Called while the servers write lock is held.
  virtual void approvals_reset() = 0;
  // Ends the cursor-overlay session; never fails.
  virtual void end_cursor_session() = 0;
  // The built-in computer server's session slot.
  virtual McpSessionSlot& mcp_session() = 0;
  // The computer server's tool definitions, a JSON array in their order.
  virtual json::Value tool_definitions() = 0;
  // Runs one "tools/call" (its "params" as received) under the computer-use gates.
  virtual boost::asio::awaitable<ComputerToolOutcome> tools_call(
      json::Value params, const computer::ToolCallContext* context) = 0;
};

}  // namespace tessary::local_mcp
