#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "computer/tools/dispatcher.hpp"
#include "computer/tools/tool_call_context.hpp"
#include "local_mcp/computer_use_link.hpp"

namespace tessary::computer {

inline constexpr std::string_view kStoppedWaiting =
    "The person pressed Stop. This action did not run, and computer use is off until they turn "
    "it back on.";
inline constexpr std::string_view kStoppedRunning =
    "The person pressed Stop while this action was running. It may have reached the app. "
    "Computer use is off until they turn it back on.";

// The helper's error code as a log line shows it: as it is when it is 1 to 48 of A-Z, 0-9 and
// "_", else "other".
std::string sidecar_code(const ToolError& error);

// The app a call aims at, for its log line only: the snapshot's app of a known "ref", else
// "app"; the executable's file name of a plain path, else "-".
std::string tool_call_app_label(ComputerState& state, bool windows, const json::Value& arguments);

// Runs one "tools/call" (`params` as received) of the computer server: the attendance check,
// the call's context, the gate, one call at a time under the call lock and the tool, while a
// stop by the person ends the call and a policy change makes it check its app again. `server`
// is the server context, complete but for the call's own fields. When the coroutine is dropped
// midway, the tool is dropped with it, the acting record cleared and the call lock released.
boost::asio::awaitable<local_mcp::ComputerToolOutcome> computer_tools_call(
    const ToolBodies& bodies, const ToolCallContext& server, json::Value params);

// Computer use as the local MCP code reaches it.
class ComputerToolLink final : public local_mcp::ComputerUseLink {
 public:
  ComputerToolLink(std::shared_ptr<ComputerState> state, ToolBodies bodies);

  void approvals_reset() override;
  void end_cursor_session() override;
  local_mcp::McpSessionSlot& mcp_session() override;
  json::Value tool_definitions() override;
  // Names the processes and files of later calls with `reader`; none restores this system's
  // own reader.
  void identity_reader_set(std::shared_ptr<const AppIdentityReader> reader);
  // `identity` holds the signed-in person and the server's connection; the helper runner, the
  // identity reader and the reset epoch are taken here.
  boost::asio::awaitable<local_mcp::ComputerToolOutcome> tools_call(
      json::Value params, local_mcp::ComputerCallIdentity identity) override;

 private:
  std::shared_ptr<ComputerState> state_;
  ToolBodies bodies_;
  std::mutex reader_mutex_;
  std::shared_ptr<const AppIdentityReader> reader_;
};

}  // namespace tessary::computer
