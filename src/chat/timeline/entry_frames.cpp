#include "chat/timeline/entry_frames.hpp"

#include <string>
#include <utility>

#include "chat/timeline/json_member.hpp"

namespace tessary::chat {
namespace {

std::optional<json::Value> present(const json::Value& payload, std::string_view key) {
  const json::Value* member = json_member(payload, key);
  if (member == nullptr) return std::nullopt;
  return *member;
}

json::Value copied(const json::Value& payload, std::string_view key) {
  const json::Value* member = json_member(payload, key);
  return member == nullptr ? json::Value() : *member;
}

// The members both message frames take alike.
SubMessage message_common(const TimelineEntryDto& entry) {
  const json::Value& p = entry.payload;
  SubMessage out;
  out.entry_id = entry.id;
  out.text = json_string_or_empty(p, "text");
  out.channel = entry.channel;
  out.reasoning = json_string(p, "reasoning");
  out.tool_calls = copied(p, "toolCalls");
  out.attachments = copied(p, "attachments");
  out.relayed_from = copied(p, "relayedFrom");
  out.progress_notes = present(p, "progressNotes");
  out.created_at = entry.created_at;
  out.thread_key = json_string(p, "threadKey");
  out.moved_from = copied(p, "movedFrom");
  out.text_pages = copied(p, "textPages");
  out.pages_thread_id = entry.thread_id ? entry.thread_id : entry.home_thread_id;
  out.usage = copied(p, "usage");
  out.model = json_string(p, "model");
  out.auto_routed = json_boolean(p, "autoRouted");
  out.worked_ms = copied(p, "workedMs");
  out.citations = present(p, "citations");
  out.docx_edits = present(p, "docxEdits");
  out.reviews = present(p, "reviews");
  return out;
}

}  // namespace

ThreadFrame chat_thread_gate_frame(const TimelineEntryDto& entry) {
  const json::Value& p = entry.payload;
  SubApproval out;
  out.entry_id = entry.id;
  out.run_id = json_string(p, "runId");
  out.gate_id = json_string(p, "gateId");
  out.action = json_string(p, "action");
  out.summary = json_string(p, "summary");
  out.contained_run = json_boolean(p, "containedRun") == true;
  out.created_at = entry.created_at;
  return out;
}

std::optional<ThreadFrame> chat_thread_system_frame(const TimelineEntryDto& entry) {
  if (entry.author_kind != "system" || entry.entry_type != "system" || !entry.payload.is_object()) {
    return std::nullopt;
  }
  const json::Value& p = entry.payload;
  const std::string kind = json_string_or_empty(p, "kind");
  if (kind == "mention_dispatch_failed") {
    return SubDispatchFailed{entry.id, json_string_or_empty(p, "text")};
  }
  if (kind == "task_spawned") {
    std::optional<std::string> task_id = json_string(p, "taskId");
    if (!task_id) return std::nullopt;
    return SubTask{entry.id, std::move(*task_id), json_string(p, "agentId")};
  }
  return std::nullopt;
}

ThreadFrame inbox_message_frame(const TimelineEntryDto& entry, std::string_view agent_id,
                                std::string_view thread_id) {
  const json::Value& p = entry.payload;
  SubMessage out = message_common(entry);
  out.agent_id = entry.author_id ? *entry.author_id : std::string(agent_id);
  out.run_id = entry.run_id;
  out.conversation_id = json_string(p, "conversationId");
  out.memory_markers = present(p, "memoryMarkers");
  if (!out.pages_thread_id) out.pages_thread_id.emplace(thread_id);
  return out;
}

ThreadFrame replay_message_frame(const TimelineEntryDto& entry) {
  SubMessage out = message_common(entry);
  out.agent_id = entry.author_id.value_or(std::string());
  return out;
}

bool is_agent_message(const TimelineEntryDto& entry) {
  return entry.author_kind == "agent" && entry.entry_type == "message";
}

}  // namespace tessary::chat
