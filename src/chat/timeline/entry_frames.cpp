/*
 * Builds thread frames from timeline entries: approvals, system notices and agent messages. Simple
 * fields come from the payload's parsed tree, while structured members are copied from its raw
 * text. Inbox and replay messages share message_common() and then set their own fields on its
 * result.
 */
#include "chat/timeline/entry_frames.hpp"

#include <string>
#include <utility>

#include "chat/timeline/json_member.hpp"

namespace tessary::chat {
namespace {

// A missing member becomes a default RawValue. Members fetched with raw.member() directly keep an
// optional instead, so their absence stays visible in the frame.
json::RawValue copied(const json::RawValue& payload, std::string_view key) {
  std::optional<json::RawValue> member = payload.member(key);
  return member ? std::move(*member) : json::RawValue();
}

// The members both message frames take alike. Values are copied as the service wrote them; the
// tree `p` is only looked into.
SubMessage message_common(const TimelineEntryDto& entry, const json::Value& p) {
  const json::RawValue& raw = entry.payload;
  SubMessage out;
  out.entry_id = entry.id;
  out.text = json_string_or_empty(p, "text");
  out.channel = entry.channel;
  out.reasoning = json_string(p, "reasoning");
  out.tool_calls = copied(raw, "toolCalls");
  out.attachments = copied(raw, "attachments");
  out.relayed_from = copied(raw, "relayedFrom");
  out.progress_notes = raw.member("progressNotes");
  out.created_at = entry.created_at;
  out.thread_key = json_string(p, "threadKey");
  out.moved_from = copied(raw, "movedFrom");
  out.text_pages = copied(raw, "textPages");
  // The entry's own thread wins over its home thread; when it has neither, this stays empty for
  // the caller to fill or leave.
  out.pages_thread_id = entry.thread_id ? entry.thread_id : entry.home_thread_id;
  out.usage = copied(raw, "usage");
  out.model = json_string(p, "model");
  out.auto_routed = json_boolean(p, "autoRouted");
  out.worked_ms = copied(raw, "workedMs");
  out.citations = raw.member("citations");
  out.docx_edits = raw.member("docxEdits");
  out.reviews = raw.member("reviews");
  return out;
}

}  // namespace

ThreadFrame chat_thread_gate_frame(const TimelineEntryDto& entry) {
  const json::Value p = entry.payload.tree();
  SubApproval out;
  out.entry_id = entry.id;
  out.run_id = json_string(p, "runId");
  out.gate_id = json_string(p, "gateId");
  out.action = json_string(p, "action");
  out.summary = json_string(p, "summary");
  // Comparing the optional with true makes a missing flag count as false.
  out.contained_run = json_boolean(p, "containedRun") == true;
  out.created_at = entry.created_at;
  return out;
}

std::optional<ThreadFrame> chat_thread_system_frame(const TimelineEntryDto& entry) {
  // Author, type and payload shape are checked first, so the tree is built only for system entries
  // with an object payload.
  if (entry.author_kind != "system" || entry.entry_type != "system" || !entry.payload.is_object()) {
    return std::nullopt;
  }
  const json::Value p = entry.payload.tree();
  const std::string kind = json_string_or_empty(p, "kind");
  if (kind == "mention_dispatch_failed") {
    return SubDispatchFailed{entry.id, json_string_or_empty(p, "text")};
  }
  if (kind == "task_spawned") {
    std::optional<std::string> task_id = json_string(p, "taskId");
    // A spawned task without an id gives no frame, whereas a missing "agentId" is passed on as
    // empty.
    if (!task_id) return std::nullopt;
    return SubTask{entry.id, std::move(*task_id), json_string(p, "agentId")};
  }
  return std::nullopt;
}

// The caller's ids are fallbacks: `agent_id` is used when the entry has no author, and `thread_id`
// when it has neither a thread nor a home thread.
ThreadFrame inbox_message_frame(const TimelineEntryDto& entry, std::string_view agent_id,
                                std::string_view thread_id) {
  const json::Value p = entry.payload.tree();
  SubMessage out = message_common(entry, p);
  out.agent_id = entry.author_id ? *entry.author_id : std::string(agent_id);
  out.run_id = entry.run_id;
  out.conversation_id = json_string(p, "conversationId");
  out.memory_markers = entry.payload.member("memoryMarkers");
  if (!out.pages_thread_id) out.pages_thread_id.emplace(thread_id);
  return out;
}

// No fallbacks here: a missing author gives an empty agent id and the pages thread may stay unset.
// The run, conversation and memory markers are not filled in either, unlike in
// inbox_message_frame().
ThreadFrame replay_message_frame(const TimelineEntryDto& entry) {
  SubMessage out = message_common(entry, entry.payload.tree());
  out.agent_id = entry.author_id.value_or(std::string());
  return out;
}

bool is_agent_message(const TimelineEntryDto& entry) {
  return entry.author_kind == "agent" && entry.entry_type == "message";
}

}  // namespace tessary::chat
