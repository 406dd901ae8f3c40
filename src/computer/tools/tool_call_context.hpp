#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "computer/call_claim.hpp"
#include "computer/runner.hpp"

namespace tessary::computer {

class ComputerState;
class OverlayRunner;
class AppIdentityReader;
// The steps tool's app pin; defined with the steps tool.
struct AppPin;

// Runs one office or browser script request as a child process: the answer object, or the
// failure's kind.
class ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;
  virtual boost::asio::awaitable<std::expected<json::Value, RunFailureKind>> run(
      const json::Value& request) = 0;
};

// This platform has no script interpreter: every run fails at once with the first kind
// (missing) and starts nothing.
class UnavailableScriptRunner final : public ScriptRunner {
 public:
  boost::asio::awaitable<std::expected<json::Value, RunFailureKind>> run(
      const json::Value& request) override;
};

// The computer server's connection on this device, copied from its stored record: all three
// or none.
struct ConnectionIds {
  std::string connection_id;
  std::string relay_token;  // the key of the attendance signatures
  std::string owner_id;     // the person who connected computer use here

  friend bool operator==(const ConnectionIds&, const ConnectionIds&) = default;
};

// The app a call acts in, once app resolution has named it.
struct CallTarget {
  std::string id;
  std::string path;
  std::string name;

  friend bool operator==(const CallTarget&, const CallTarget&) = default;
};

// One call's target cell (the "target" lock), empty until the call resolves its app.
struct TargetCell {
  std::mutex mutex;
  std::optional<CallTarget> target;
};

// A copy of the cell's target, none when there is no cell or it is empty.
std::optional<CallTarget> call_target_copy(TargetCell* cell);

// The verified attendance record of a call.
struct AttendanceRecord {
  std::string agent;
  std::string call;
  std::uint64_t t = 0;
  AttendanceKind kind = AttendanceKind::kAttended;

  friend bool operator==(const AttendanceRecord&, const AttendanceRecord&) = default;
};

// What a tool knows about the call it serves: borrowed references and small values, made per
// request and per call, never stored. The computer server makes one from the relayed identity
// (`person_id` and `connection_ids`) and fills the rest before any tool sees it.
struct ToolCallContext {
  std::optional<std::string> person_id;
  std::optional<ConnectionIds> connection_ids;
  std::string agent_id;
  std::optional<std::string> agent_name;  // at most 200 characters
  OverlayRunner* runner = nullptr;
  ScriptRunner* script_runner = nullptr;
  const AppIdentityReader* identity = nullptr;
  std::uint64_t reset_epoch = 0;
  CallClaim* claim = nullptr;
  TargetCell* target = nullptr;
  AppPin* pin = nullptr;
  ComputerState* state = nullptr;
  bool windows = true;
  bool unattended = false;
};

// The call's claim from a verified record and the arrival time `now` (Unix seconds).
// Fills `claim` in place: a claim holds locks and cannot move.
void tool_call_context_new(CallClaim& claim, const AttendanceRecord& attendance, std::uint64_t now);

// A copy of the server context for the call: its agent, its unattended flag and its claim.
ToolCallContext tool_call_context_derive(const ToolCallContext& server,
                                         const AttendanceRecord& attendance, CallClaim& claim);

}  // namespace tessary::computer
