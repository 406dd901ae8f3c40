#pragma once

#include <optional>
#include <string_view>

#include "chat/timeline/thread_frame.hpp"
#include "chat/timeline/timeline_records.hpp"

// The frames of timeline entries. Payload members are read only when the payload is an object.

namespace tessary::chat {

// "sub_approval" of an approval request entry.
ThreadFrame chat_thread_gate_frame(const TimelineEntryDto& entry);

// "sub_dispatch_failed" or "sub_task" of a system entry whose payload names that kind; nothing
// for any other entry.
std::optional<ThreadFrame> chat_thread_system_frame(const TimelineEntryDto& entry);

// The "sub_message" of an agent's message on the inbox thread `thread_id` of `agent_id`.
ThreadFrame inbox_message_frame(const TimelineEntryDto& entry, std::string_view agent_id,
                                std::string_view thread_id);

// The "sub_message" of an agent's message in a run replay: no fallbacks, and no run,
// conversation or memory markers.
ThreadFrame replay_message_frame(const TimelineEntryDto& entry);

// Whether the entry is a message written by an agent.
bool is_agent_message(const TimelineEntryDto& entry);

}  // namespace tessary::chat
