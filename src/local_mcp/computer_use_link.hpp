#pragma once

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"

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

// The computer server's tool names, in the order of its tool definitions.
inline constexpr std::array<std::string_view, 23> kBuiltinToolNames = {
    "list_apps",    "snapshot",    "find",        "get",         "wait",       "act",
    "press_keys",   "launch_app",  "screenshot",  "excel_write", "excel_read", "excel_list",
    "browser_read", "browser_act", "mouse_click", "mouse_move",  "drag",       "scroll_at",
    "type_text",    "key",         "open_url",    "steps",       "computer"};

// The computer connection as its record holds it, read afresh for each relayed exchange.
struct ComputerConnection {
  std::string connection_id;
  std::string relay_token;  // verifies the attendance records
  std::string human_id;     // the person the calls must come from
  friend bool operator==(const ComputerConnection&, const ComputerConnection&) = default;
};

// Whom a relayed computer tool call serves: the signed-in person (none when nobody is signed
// in) and the computer connection when its record holds all three of its members.
struct ComputerCallIdentity {
  std::optional<std::string> person;
  std::optional<ComputerConnection> connection;
  friend bool operator==(const ComputerCallIdentity&, const ComputerCallIdentity&) = default;
};

// What one computer tool call yields for the JSON-RPC reply and the relay's log line.
struct ComputerToolOutcome {
  json::Value result;     // the MCP tool result object
  std::string outcome;    // "ok", "refused", "failed", "sidecar_error", "device_error", ...
  std::string app_label;  // "-" when none
  // From the call's start instant to its answer, on the clock of whoever ran the call.
  std::chrono::milliseconds elapsed{0};
  // The link wrote the call's log line itself (a refusal before the call began).
  bool line_logged = false;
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
  // Runs one "tools/call" (its "params" as received) under the computer-use gates. Dropping
  // the coroutine abandons the call.
  virtual boost::asio::awaitable<ComputerToolOutcome> tools_call(json::Value params,
                                                                 ComputerCallIdentity identity) = 0;
};

}  // namespace tessary::local_mcp
