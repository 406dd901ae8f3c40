/*
 * Prepares what a tool knows about one call. tool_call_context_new fills the claim in place from
 * the verified attendance record, and tool_call_context_derive copies the server's context and
 * points the copy at the claim. The other functions copy the resolved target out under its lock
 * and stand in for a script interpreter.
 */
#include "computer/tools/tool_call_context.hpp"

namespace tessary::computer {

boost::asio::awaitable<std::expected<json::Value, RunFailureKind>> UnavailableScriptRunner::run(
    const json::Value&) {
  co_return std::unexpected(RunFailureKind::kMissing);
}

std::optional<CallTarget> call_target_copy(TargetCell* cell) {
  if (cell == nullptr) return std::nullopt;
  std::lock_guard lock(cell->mutex);
  // The copy is made before the lock is released, so the caller can use it without holding the
  // mutex.
  return cell->target;
}

void tool_call_context_new(CallClaim& claim, const AttendanceRecord& attendance,
                           std::uint64_t now) {
  claim.call = attendance.call;
  claim.stamped_at = attendance.t;
  claim.arrived_at = now;
  // An unattended record leaves both this flag and `approved` false.
  claim.attended = attendance.kind == AttendanceKind::kAttended;
  claim.approved = attendance.kind == AttendanceKind::kApproved;
  // Stored last with release order, so a thread that reads this value with acquire order also sees
  // the fields set above.
  claim.claimed.store(false, std::memory_order_release);
}

ToolCallContext tool_call_context_derive(const ToolCallContext& server,
                                         const AttendanceRecord& attendance, CallClaim& claim) {
  ToolCallContext context = server;
  context.agent_id = attendance.agent;
  context.unattended = attendance.kind == AttendanceKind::kUnattended;
  // Borrowed, so the claim must outlive the returned context.
  context.claim = &claim;
  return context;
}

}  // namespace tessary::computer
