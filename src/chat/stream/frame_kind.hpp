#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessary::chat {

// The kinds in declaration order; the value is the index into ChatFrame::Body (chat_frame.hpp).
enum class FrameKind : std::uint8_t {
  kToken,
  kReasoning,
  kStepStart,
  kStepFinish,
  kPlan,
  kConfirm,
  kConfirmResolved,
  kQuestion,
  kClarify,
  kRefused,
  kHandoff,
  kAgentAddressed,
  kAgentWorking,
  kAccepted,
  kSpaceAsk,
  kFinal,
  kCache,
  kTextRetract,
  kProgress,
  kMemoryProposal,
  kArtifactRevision,
  kFileSaved,
  kToolSearch,
  kCompaction,
  kError,
  kDone,
};

inline constexpr std::size_t kFrameKindCount = 26;

// "token", "reasoning", "step_start", ... "done".
std::string_view frame_kind_name(FrameKind kind);
// "Token", "Reasoning", "StepStart", ... "Done": how reading messages name the kind.
std::string_view frame_variant_name(FrameKind kind);
// Exact byte match against the 26 kind names.
std::optional<FrameKind> frame_kind_from_name(std::string_view name);

}  // namespace tessary::chat
