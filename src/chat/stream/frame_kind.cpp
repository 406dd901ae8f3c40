/*
 * Turns a frame kind into its two names by indexing a table with the enum's value, and finds a
 * kind from its wire name by searching the first of those tables. The tables and FrameKind are
 * tied together by position alone, so a kind added, moved or removed in the enum needs the same
 * change in both.
 */
#include "chat/stream/frame_kind.hpp"

#include <array>

namespace tessary::chat {
namespace {

// A row out of place still compiles and shifts names silently: kStepStart has the value 2 and so
// takes the third row, "step_start".
constexpr std::array<std::string_view, kFrameKindCount> kKindNames = {
    "token",
    "reasoning",
    "step_start",
    "step_finish",
    "plan",
    "confirm",
    "confirm_resolved",
    "question",
    "clarify",
    "refused",
    "handoff",
    "agent_addressed",
    "agent_working",
    "accepted",
    "space_ask",
    "final",
    "cache",
    "text_retract",
    "progress",
    "memory_proposal",
    "artifact_revision",
    "file_saved",
    "tool_search",
    "compaction",
    "error",
    "done",
};

constexpr std::array<std::string_view, kFrameKindCount> kVariantNames = {
    "Token",           "Reasoning",      "StepStart",
    "StepFinish",      "Plan",           "Confirm",
    "ConfirmResolved", "Question",       "Clarify",
    "Refused",         "Handoff",        "AgentAddressed",
    "AgentWorking",    "Accepted",       "SpaceAsk",
    "Final",           "Cache",          "TextRetract",
    "Progress",        "MemoryProposal", "ArtifactRevision",
    "FileSaved",       "ToolSearch",     "Compaction",
    "Error",           "Done",
};

}  // namespace

std::string_view frame_kind_name(FrameKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::string_view frame_variant_name(FrameKind kind) {
  return kVariantNames[static_cast<std::size_t>(kind)];
}

// The row found is the kind's value, so "done" in the last row, 25, gives kDone; "step-start" with
// a hyphen gives none.
std::optional<FrameKind> frame_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<FrameKind>(i);
  }
  return std::nullopt;
}

}  // namespace tessary::chat
