/*
 * Finds the frame kind for a gateway's kind name by a linear search of one table of pairs. Several
 * names may share a kind, so the mapping cannot be turned round: "token" and "agent-text" both
 * give kToken. The gateway's spelling differs from the frame names in places, which is why this
 * table stands apart from the one for frame names.
 */
#include "chat/stream/gateway_kind.hpp"

#include <array>
#include <utility>

namespace tessary::chat {
namespace {

// The size must equal the number of rows. A spare row would hold an empty name with the zero kind,
// kToken, and an empty name would then match it.
constexpr std::array<std::pair<std::string_view, FrameKind>, 33> kGatewayKinds = {{
    {"token", FrameKind::kToken},
    {"reasoning", FrameKind::kReasoning},
    {"step-start", FrameKind::kStepStart},
    {"step-finish", FrameKind::kStepFinish},
    {"plan", FrameKind::kPlan},
    {"confirm", FrameKind::kConfirm},
    {"confirm_resolved", FrameKind::kConfirmResolved},
    {"question", FrameKind::kQuestion},
    {"clarify", FrameKind::kClarify},
    {"refused", FrameKind::kRefused},
    {"handoff", FrameKind::kHandoff},
    {"agent_addressed", FrameKind::kAgentAddressed},
    {"agent_working", FrameKind::kAgentWorking},
    {"accepted", FrameKind::kAccepted},
    {"space_ask", FrameKind::kSpaceAsk},
    {"final", FrameKind::kFinal},
    {"cache", FrameKind::kCache},
    {"text_retract", FrameKind::kTextRetract},
    {"progress", FrameKind::kProgress},
    {"memory_proposal", FrameKind::kMemoryProposal},
    {"artifact_revision", FrameKind::kArtifactRevision},
    {"file_saved", FrameKind::kFileSaved},
    {"tool_search", FrameKind::kToolSearch},
    {"compaction", FrameKind::kCompaction},
    {"error", FrameKind::kError},
    {"done", FrameKind::kDone},
    {"agent-text", FrameKind::kToken},
    {"agent-thinking", FrameKind::kReasoning},
    {"agent-tool-call", FrameKind::kStepStart},
    {"agent-tool-result", FrameKind::kStepFinish},
    {"agent-finish", FrameKind::kFinal},
    {"routed", FrameKind::kFinal},
    {"queued", FrameKind::kAccepted},
}};

}  // namespace

std::optional<FrameKind> gateway_kind_to_frame(std::string_view name) {
  for (const auto& [gateway, kind] : kGatewayKinds) {
    if (gateway == name) return kind;
  }
  return std::nullopt;
}

}  // namespace tessary::chat
