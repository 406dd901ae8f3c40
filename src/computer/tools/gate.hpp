#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "computer/gate_reason.hpp"
#include "computer/look_verdict.hpp"
#include "computer/tools/tool_call_context.hpp"
#include "computer/tools/tool_result.hpp"

namespace tessary::computer {

// How far a call's stamp may lie from this device's clock, either way.
inline constexpr std::uint64_t kAttendanceSkewSecs = 120;
// The most characters of an agent's display name.
inline constexpr std::size_t kAgentNameMaxChars = 200;
// How long a shown approval card can be used, and the most looks one card shows.
inline constexpr std::chrono::seconds kCardLifetime{600};
inline constexpr std::size_t kCardVerdictLimit = 8;

// The call digest of a call as this device signs and claims it: the arguments without their
// "_look" member. None when the arguments cannot be written canonically.
std::optional<std::string> tool_call_digest_of_call(std::string_view name,
                                                    const json::Value& arguments);

// The text the service signs for a call: t, the connection, the owner, the agent, the
// attendance kind, the call id and the call digest, joined with ".".
std::string attendance_signed_text(std::uint64_t t, const ConnectionIds& ids,
                                   std::string_view agent, std::string_view att,
                                   std::string_view call, std::string_view digest);

// Verifies the attendance record under "_meta"'s attendance key against the server's
// connection (`server.connection_ids`, `server.person_id`). Refuses owner-absent when the
// signed-in person is not the owner, otherwise unconfirmed-origin, whichever check failed.
std::expected<AttendanceRecord, GateReason> attendance_check(const ToolCallContext& server,
                                                             const json::Value& meta,
                                                             std::string_view name,
                                                             const json::Value& arguments,
                                                             std::uint64_t now);

// The agent's display name of the attendance record: a "name" that is not blank, cut to
// kAgentNameMaxChars characters; none otherwise.
std::optional<std::string> attendance_name_read(const json::Value& meta);

// The policy gate: identity-changed, computer-off or agent-off.
std::expected<void, GateReason> tool_app_gate(const ToolCallContext& context);
// The gate, then the verdict on the call's target app when it has one.
std::expected<void, GateReason> tool_target_check(const ToolCallContext& context);

// The failure result of `text`, every "computer_needs_approval:" replaced by "computer needs
// approval".
json::Value tool_error_result_plain(std::string_view text);
// The reply to a call whose attendance check failed; logs the refusal.
json::Value tool_refusal_result(std::string_view name, const GateReason& reason);
// The reply to a call the gate refused: needs-attendance, not-enabled (recording an ask) and
// needs-approval (carding the call's pending card) ask for the person's approval.
json::Value tool_approval_request(const ToolCallContext& context, const GateReason& reason);

// The key of an approval: the call target's id, "|", the acted-on target's description.
std::string approval_target_key(const ToolCallContext& context, std::string_view target);
// Goes on when there is nothing to approve or an approved call repeats its carded action;
// otherwise keeps a pending card and refuses needs-approval (or invalid for too many looks).
std::expected<void, ToolError> approval_cards_prepare(const ToolCallContext& context,
                                                      const std::vector<LookVerdict>& verdicts,
                                                      std::string_view key);

// "" / first / ":second" / "first:second".
std::string format_with_detail(const std::optional<std::string>& first,
                               const std::optional<std::string>& second);
// The sentence for a failed tool call.
std::string tool_failure_text(const ToolError& error, bool windows);

}  // namespace tessary::computer
