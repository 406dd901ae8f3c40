/*
 * Models one frame of a chat turn's stream as a plain value. ChatFrame wraps a variant with one
 * struct per kind, and the kind is not stored but read off the variant's index, so the order of
 * the alternatives in Body has to follow the values of FrameKind. The structs hold data and
 * compare member by member. Optional members keep "absent" apart from empty, zero or false, and
 * the JSON writer turns absence into either null or a left-out key, depending on the member.
 * Adding a kind means a struct here, an alternative in Body at the matching position and a branch
 * in the writer.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "chat/stream/frame_kind.hpp"

namespace tessary::chat {

// Token usage of a final frame. Read from an object or from an array of the five fields in
// this order; always written as an object.
struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  // Absent is not the same as zero: the writer gives null for nullopt and 0 for a stored 0. The
  // same holds for cache_creation_tokens.
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_creation_tokens;
  // Unlike the two cache counts, this key is left out of the JSON when absent, not written as
  // null.
  std::optional<std::uint64_t> cost_usd_micros;  // alias "cost_usd_micros"
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// One struct per frame kind, fields in declaration order (the writing order). The comment on a
// field gives its JSON key when it differs from the field name in camelCase.

struct TokenFrame {
  std::string text;
  std::optional<std::string> gateway_kind;
  friend bool operator==(const TokenFrame&, const TokenFrame&) = default;
};

struct ReasoningFrame {
  std::string text;
  // Written only when true, so on the wire false looks the same as a missing key.
  bool started = false;
  friend bool operator==(const ReasoningFrame&, const ReasoningFrame&) = default;
};

struct StepStartFrame {
  std::string tool_name;
  json::Value args;  // null when absent
  std::string call_id;
  std::optional<std::string> server_id;
  std::optional<std::string> server_slug;
  // An empty list differs from an absent one: it is written as "integrations":[] while nullopt
  // leaves the key out.
  std::optional<std::vector<std::string>> integrations;
  friend bool operator==(const StepStartFrame&, const StepStartFrame&) = default;
};

struct StepFinishFrame {
  std::string call_id;
  json::Value result;  // null when absent
  std::optional<std::string> error;
  friend bool operator==(const StepFinishFrame&, const StepFinishFrame&) = default;
};

struct PlanFrame {
  std::string intent;
  json::Value plan;  // required, may be null
  std::optional<std::string> thread_id;
  std::optional<std::string> ask_phrase;  // "ask_phrase"
  friend bool operator==(const PlanFrame&, const PlanFrame&) = default;
};

struct ConfirmFrame {
  std::string confirm_id;
  std::string summary;
  std::optional<std::string> tool_name;
  // The writer drops the key only for nullopt. A null value stored here would come out as
  // "preview":null, a third form beside "missing" and "has a value".
  std::optional<json::Value> preview;  // never holds null
  friend bool operator==(const ConfirmFrame&, const ConfirmFrame&) = default;
};

struct ConfirmResolvedFrame {
  std::string confirm_id;  // lenient
  bool approved = false;
  std::string by;  // lenient
  friend bool operator==(const ConfirmResolvedFrame&, const ConfirmResolvedFrame&) = default;
};

struct QuestionFrame {
  std::string question_id;
  std::string question;
  json::Value options;  // null when absent
  std::optional<std::string> actor_label;
  friend bool operator==(const QuestionFrame&, const QuestionFrame&) = default;
};

struct ClarifyFrame {
  std::string reason;
  friend bool operator==(const ClarifyFrame&, const ClarifyFrame&) = default;
};

// Same shape as ClarifyFrame but a type of its own, because the variant tells the two kinds apart
// by type and position, not by content.
struct RefusedFrame {
  std::string reason;
  friend bool operator==(const RefusedFrame&, const RefusedFrame&) = default;
};

struct HandoffFrame {
  std::string agent_id;
  std::optional<std::string> task_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> wakes_run_id;
  friend bool operator==(const HandoffFrame&, const HandoffFrame&) = default;
};

struct AgentAddressedFrame {
  std::string agent_id;
  std::optional<std::string> channel;
  std::optional<std::string> sender_human_id;
  friend bool operator==(const AgentAddressedFrame&, const AgentAddressedFrame&) = default;
};

struct AgentWorkingFrame {
  std::string agent_id;
  std::string agent_name;
  std::string thread_id;
  std::optional<std::string> task_id;
  friend bool operator==(const AgentWorkingFrame&, const AgentWorkingFrame&) = default;
};

struct AcceptedFrame {
  std::optional<std::string> request_id;
  std::optional<std::string> accepted_at;
  std::optional<std::string> ask_phrase;  // "ask_phrase"
  friend bool operator==(const AcceptedFrame&, const AcceptedFrame&) = default;
};

struct SpaceAskFrame {
  std::string thread_id;
  std::optional<std::string> entry_id;
  std::string conversation_id;
  std::optional<std::string> space_id;
  std::optional<std::string> channel_id;
  // Three states: nullopt leaves the key out, while false and true are both written.
  std::optional<bool> replayed;
  friend bool operator==(const SpaceAskFrame&, const SpaceAskFrame&) = default;
};

struct FinalFrame {
  std::string text;
  TokenUsage usage;
  std::optional<std::string> stopped_reason;  // alias "stopped_reason"
  std::optional<std::string> model;
  std::optional<bool> auto_routed;
  std::optional<json::Value> citations;
  // For this and the other optional JSON values of the frame, nullopt leaves the key out, but a
  // stored null or false is still written. Test for presence with has_value(), not by looking at
  // the value.
  std::optional<json::Value> retry;
  std::optional<json::Value> awaiting_confirm;
  std::optional<json::Value> pointer;
  std::optional<bool> partial_leg;
  friend bool operator==(const FinalFrame&, const FinalFrame&) = default;
};

// The three fields sit directly in the data object (aliases "read_tokens", "write_tokens").
struct CacheFrame {
  std::uint64_t read_tokens = 0;
  std::uint64_t write_tokens = 0;
  // Not limited to finite numbers: NaN and the infinities are written as null. A frame holding NaN
  // does not compare equal even to itself, since the defaulted equality uses == on doubles.
  double ratio = 0;
  friend bool operator==(const CacheFrame&, const CacheFrame&) = default;
};

struct TextRetractFrame {
  std::uint64_t keep = 0;
  friend bool operator==(const TextRetractFrame&, const TextRetractFrame&) = default;
};

struct ProgressFrame {
  std::string tool_use_id;  // lenient
  std::string text;         // lenient
  friend bool operator==(const ProgressFrame&, const ProgressFrame&) = default;
};

// All five fields are lenient.
struct MemoryProposalFrame {
  std::string proposal_id;
  std::string initiator_human_id;
  std::string content;
  std::string status;
  std::string created_at;
  friend bool operator==(const MemoryProposalFrame&, const MemoryProposalFrame&) = default;
};

// The whole data value, whatever it is.
struct ArtifactRevisionFrame {
  json::Value value;
  friend bool operator==(const ArtifactRevisionFrame&, const ArtifactRevisionFrame&) = default;
};

// Also carries the bare data value, which need not be an object: 7 and null are both written as
// they are. It stays separate from ArtifactRevisionFrame so that each has its own index in Body.
struct FileSavedFrame {
  json::Value value;
  friend bool operator==(const FileSavedFrame&, const FileSavedFrame&) = default;
};

struct ToolSearchFrame {
  std::string query;
  std::uint64_t count = 0;
  std::vector<std::string> tools;
  std::optional<std::string> error;
  friend bool operator==(const ToolSearchFrame&, const ToolSearchFrame&) = default;
};

struct CompactionFrame {
  std::optional<std::string> summary;
  std::optional<std::uint64_t> folded_count;
  friend bool operator==(const CompactionFrame&, const CompactionFrame&) = default;
};

struct ErrorFrame {
  std::string message;
  std::optional<std::string> code;
  std::optional<bool> retryable;
  friend bool operator==(const ErrorFrame&, const ErrorFrame&) = default;
};

// Has no members, so any two are equal. The type is still needed to give the kind its place in the
// variant; its data is written as {}.
struct DoneFrame {
  friend bool operator==(const DoneFrame&, const DoneFrame&) = default;
};

// One frame of a chat turn's stream. It owns everything it holds.
struct ChatFrame {
  using Body =
      std::variant<TokenFrame, ReasoningFrame, StepStartFrame, StepFinishFrame, PlanFrame,
                   ConfirmFrame, ConfirmResolvedFrame, QuestionFrame, ClarifyFrame, RefusedFrame,
                   HandoffFrame, AgentAddressedFrame, AgentWorkingFrame, AcceptedFrame,
                   SpaceAskFrame, FinalFrame, CacheFrame, TextRetractFrame, ProgressFrame,
                   MemoryProposalFrame, ArtifactRevisionFrame, FileSavedFrame, ToolSearchFrame,
                   CompactionFrame, ErrorFrame, DoneFrame>;
  // The single source of truth for the frame. A default-built ChatFrame holds the first
  // alternative, a TokenFrame with empty text and no gateway_kind.
  Body body;

  // Turns the position in Body straight into the enum: a ReasoningFrame is the second alternative,
  // so its index 1 becomes the FrameKind of value 1. Moving an alternative without moving its
  // enumerator would rename frames in the JSON.
  FrameKind kind() const { return static_cast<FrameKind>(body.index()); }
  // Equality of values follows json::Value's (numbers compare by value across their kinds).
  friend bool operator==(const ChatFrame&, const ChatFrame&) = default;
};

// Stops the build when a kind is added on one side only. It compares counts, not order, so
// swapping two alternatives still compiles and the order has to be kept by hand.
static_assert(std::variant_size_v<ChatFrame::Body> == kFrameKindCount);

}  // namespace tessary::chat
