/*
 * Binds JSON keys to C++ members at compile time: a specialization of RecordTraits gives a
 * record's name and a tuple pairing keys with member pointers, some with an alias or a
 * LenientString reader. Nothing is parsed here; the tables are constants for code that walks them.
 * The specializations stand in tessary::json because C++ wants them in a namespace enclosing the
 * primary template, and they must be declared before anything instantiates the traits for the same
 * type. A key renamed here also needs renaming in the key lists of frame_generator.cpp, or
 * random_payload no longer writes it.
 */
#pragma once

// The JSON keys, field kinds and aliases of every frame kind, declared once for both readers
// (from text and from a parsed value). artifact_revision, file_saved and done have no record;
// cache reads as one from a parsed value but by hand from text, its fields being flattened.

#include <string_view>
#include <tuple>

#include "base/json/record.hpp"
#include "chat/stream/chat_frame.hpp"

namespace tessary::json {

// The one record here that is no frame kind: FinalFrame holds it under "usage", hence a name
// without the ChatFrame:: prefix. Only the cost has a second spelling; the token counts are listed
// by their camelCase keys alone.
template <>
struct RecordTraits<chat::TokenUsage> {
  using T = chat::TokenUsage;
  static constexpr std::string_view kName = "TokenUsage";
  static constexpr auto kFields = std::make_tuple(
      field("inputTokens", &T::input_tokens), field("outputTokens", &T::output_tokens),
      field("cacheReadTokens", &T::cache_read_tokens),
      field("cacheCreationTokens", &T::cache_creation_tokens),
      field("costUsdMicros", &T::cost_usd_micros, alias("cost_usd_micros")));
};

template <>
struct RecordTraits<chat::TokenFrame> {
  using T = chat::TokenFrame;
  // The prefix is the one expected_variant writes before a kind's name, so keep the two spellings
  // in step.
  static constexpr std::string_view kName = "ChatFrame::Token";
  // gatewayKind is an optional member of the payload and distinct from the steering key
  // "_gateway_kind", which no table here lists.
  static constexpr auto kFields =
      std::make_tuple(field("text", &T::text), field("gatewayKind", &T::gateway_kind));
};

template <>
struct RecordTraits<chat::ReasoningFrame> {
  using T = chat::ReasoningFrame;
  static constexpr std::string_view kName = "ChatFrame::Reasoning";
  // started goes through field_or_default, unlike the optional flags replayed, autoRouted and
  // retryable, which use field.
  static constexpr auto kFields =
      std::make_tuple(field("text", &T::text), field_or_default("started", &T::started));
};

template <>
struct RecordTraits<chat::StepStartFrame> {
  using T = chat::StepStartFrame;
  static constexpr std::string_view kName = "ChatFrame::StepStart";
  // args is a JSON value of any shape. serverId, serverSlug and integrations are optional, and for
  // integrations an absent list and an empty one are different states.
  static constexpr auto kFields = std::make_tuple(
      field("toolName", &T::tool_name), field_or_default("args", &T::args),
      field("callId", &T::call_id), field("serverId", &T::server_id),
      field("serverSlug", &T::server_slug), field("integrations", &T::integrations));
};

template <>
struct RecordTraits<chat::StepFinishFrame> {
  using T = chat::StepFinishFrame;
  static constexpr std::string_view kName = "ChatFrame::StepFinish";
  // callId is the key shared with StepStartFrame. result may hold any JSON, null included, while
  // error is an optional text.
  static constexpr auto kFields =
      std::make_tuple(field("callId", &T::call_id), field_or_default("result", &T::result),
                      field("error", &T::error));
};

template <>
struct RecordTraits<chat::PlanFrame> {
  using T = chat::PlanFrame;
  static constexpr std::string_view kName = "ChatFrame::Plan";
  // ask_phrase is snake_case on the wire, here and in AcceptedFrame, among camelCase neighbours.
  // It is the main key and not an alias, so "askPhrase" is not listed.
  static constexpr auto kFields =
      std::make_tuple(field("intent", &T::intent), field("plan", &T::plan),
                      field("threadId", &T::thread_id), field("ask_phrase", &T::ask_phrase));
};

template <>
struct RecordTraits<chat::ConfirmFrame> {
  using T = chat::ConfirmFrame;
  static constexpr std::string_view kName = "ChatFrame::Confirm";
  // preview is an optional JSON value, so the member can tell a present null from an absent
  // preview. The generator's maybe_value avoids that null when a frame has to be readable.
  static constexpr auto kFields =
      std::make_tuple(field("confirmId", &T::confirm_id), field("summary", &T::summary),
                      field("toolName", &T::tool_name), field("preview", &T::preview));
};

template <>
struct RecordTraits<chat::ConfirmResolvedFrame> {
  using T = chat::ConfirmResolvedFrame;
  static constexpr std::string_view kName = "ChatFrame::ConfirmResolved";
  // Both texts are read with LenientString but approved is not, so the leniency does not extend to
  // the flag.
  static constexpr auto kFields =
      std::make_tuple(field_or_default("confirmId", &T::confirm_id, read_with<LenientString>),
                      field_or_default("approved", &T::approved),
                      field_or_default("by", &T::by, read_with<LenientString>));
};

template <>
struct RecordTraits<chat::QuestionFrame> {
  using T = chat::QuestionFrame;
  static constexpr std::string_view kName = "ChatFrame::Question";
  // options is free JSON, not a list of strings like the tools of ToolSearchFrame.
  static constexpr auto kFields = std::make_tuple(
      field("questionId", &T::question_id), field("question", &T::question),
      field_or_default("options", &T::options), field("actorLabel", &T::actor_label));
};

// Has the same single key as RefusedFrame, yet stays a separate record: the type and kName keep
// the two kinds apart.
template <>
struct RecordTraits<chat::ClarifyFrame> {
  using T = chat::ClarifyFrame;
  static constexpr std::string_view kName = "ChatFrame::Clarify";
  static constexpr auto kFields = std::make_tuple(field("reason", &T::reason));
};

template <>
struct RecordTraits<chat::RefusedFrame> {
  using T = chat::RefusedFrame;
  static constexpr std::string_view kName = "ChatFrame::Refused";
  static constexpr auto kFields = std::make_tuple(field("reason", &T::reason));
};

template <>
struct RecordTraits<chat::HandoffFrame> {
  using T = chat::HandoffFrame;
  static constexpr std::string_view kName = "ChatFrame::Handoff";
  // taskId, threadId and wakesRunId are optional. The generator always fills the same threadId key
  // for AgentWorkingFrame and SpaceAskFrame, so do not infer from one kind whether a key is
  // optional in another.
  static constexpr auto kFields =
      std::make_tuple(field("agentId", &T::agent_id), field("taskId", &T::task_id),
                      field("threadId", &T::thread_id), field("wakesRunId", &T::wakes_run_id));
};

template <>
struct RecordTraits<chat::AgentAddressedFrame> {
  using T = chat::AgentAddressedFrame;
  static constexpr std::string_view kName = "ChatFrame::AgentAddressed";
  static constexpr auto kFields =
      std::make_tuple(field("agentId", &T::agent_id), field("channel", &T::channel),
                      field("senderHumanId", &T::sender_human_id));
};

template <>
struct RecordTraits<chat::AgentWorkingFrame> {
  using T = chat::AgentWorkingFrame;
  static constexpr std::string_view kName = "ChatFrame::AgentWorking";
  // All four members hold text, so a key paired with the wrong member still compiles.
  static constexpr auto kFields =
      std::make_tuple(field("agentId", &T::agent_id), field("agentName", &T::agent_name),
                      field("threadId", &T::thread_id), field("taskId", &T::task_id));
};

template <>
struct RecordTraits<chat::AcceptedFrame> {
  using T = chat::AcceptedFrame;
  static constexpr std::string_view kName = "ChatFrame::Accepted";
  // All three members are optional, so an accepted frame may carry nothing at all.
  static constexpr auto kFields =
      std::make_tuple(field("requestId", &T::request_id), field("acceptedAt", &T::accepted_at),
                      field("ask_phrase", &T::ask_phrase));
};

template <>
struct RecordTraits<chat::SpaceAskFrame> {
  using T = chat::SpaceAskFrame;
  static constexpr std::string_view kName = "ChatFrame::SpaceAsk";
  // replayed is the only flag among texts, and it is optional: unset is not the same as false.
  static constexpr auto kFields =
      std::make_tuple(field("threadId", &T::thread_id), field("entryId", &T::entry_id),
                      field("conversationId", &T::conversation_id), field("spaceId", &T::space_id),
                      field("channelId", &T::channel_id), field("replayed", &T::replayed));
};

template <>
struct RecordTraits<chat::FinalFrame> {
  using T = chat::FinalFrame;
  static constexpr std::string_view kName = "ChatFrame::Final";
  // usage is itself a record, described by the TokenUsage table above, so its keys lie one object
  // deeper. stoppedReason is the only aliased key of this kind. citations, retry, awaitingConfirm
  // and pointer are optional JSON values without a fixed shape.
  static constexpr auto kFields =
      std::make_tuple(field("text", &T::text), field("usage", &T::usage),
                      field("stoppedReason", &T::stopped_reason, alias("stopped_reason")),
                      field("model", &T::model), field("autoRouted", &T::auto_routed),
                      field("citations", &T::citations), field("retry", &T::retry),
                      field("awaitingConfirm", &T::awaiting_confirm), field("pointer", &T::pointer),
                      field("partialLeg", &T::partial_leg));
};

template <>
struct RecordTraits<chat::CacheFrame> {
  using T = chat::CacheFrame;
  static constexpr std::string_view kName = "ChatFrame::Cache";
  // Both counts also accept a snake_case spelling; ratio has one key only. When these keys change,
  // check the by-hand text reader as well.
  static constexpr auto kFields = std::make_tuple(
      field("readTokens", &T::read_tokens, alias("read_tokens")),
      field("writeTokens", &T::write_tokens, alias("write_tokens")), field("ratio", &T::ratio));
};

template <>
struct RecordTraits<chat::TextRetractFrame> {
  using T = chat::TextRetractFrame;
  static constexpr std::string_view kName = "ChatFrame::TextRetract";
  static constexpr auto kFields = std::make_tuple(field("keep", &T::keep));
};

template <>
struct RecordTraits<chat::ProgressFrame> {
  using T = chat::ProgressFrame;
  static constexpr std::string_view kName = "ChatFrame::Progress";
  static constexpr auto kFields =
      std::make_tuple(field_or_default("toolUseId", &T::tool_use_id, read_with<LenientString>),
                      field_or_default("text", &T::text, read_with<LenientString>));
};

template <>
struct RecordTraits<chat::MemoryProposalFrame> {
  using T = chat::MemoryProposalFrame;
  static constexpr std::string_view kName = "ChatFrame::MemoryProposal";
  // All five are lenient texts, createdAt included: this table does not have it parsed as a date.
  static constexpr auto kFields = std::make_tuple(
      field_or_default("proposalId", &T::proposal_id, read_with<LenientString>),
      field_or_default("initiatorHumanId", &T::initiator_human_id, read_with<LenientString>),
      field_or_default("content", &T::content, read_with<LenientString>),
      field_or_default("status", &T::status, read_with<LenientString>),
      field_or_default("createdAt", &T::created_at, read_with<LenientString>));
};

template <>
struct RecordTraits<chat::ToolSearchFrame> {
  using T = chat::ToolSearchFrame;
  static constexpr std::string_view kName = "ChatFrame::ToolSearch";
  // Nothing here ties count to the length of tools, and the generator draws the two separately.
  static constexpr auto kFields =
      std::make_tuple(field("query", &T::query), field_or_default("count", &T::count),
                      field_or_default("tools", &T::tools), field("error", &T::error));
};

template <>
struct RecordTraits<chat::CompactionFrame> {
  using T = chat::CompactionFrame;
  static constexpr std::string_view kName = "ChatFrame::Compaction";
  static constexpr auto kFields =
      std::make_tuple(field("summary", &T::summary), field("foldedCount", &T::folded_count));
};

template <>
struct RecordTraits<chat::ErrorFrame> {
  using T = chat::ErrorFrame;
  static constexpr std::string_view kName = "ChatFrame::Error";
  // code and retryable are optional; an unset retryable differs from false.
  static constexpr auto kFields = std::make_tuple(
      field("message", &T::message), field("code", &T::code), field("retryable", &T::retryable));
};

}  // namespace tessary::json
