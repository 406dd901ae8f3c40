#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/raw_value.hpp"
#include "chat/timeline/timeline_records.hpp"
#include "shell/channel.hpp"

// The frames of an agent's thread and of a run replay as the front end receives them:
// {"kind": ..., "data": {...}}. An optional member is left out when absent unless its comment
// says otherwise; a RawValue member marked "left out when null" is left out for JSON null.
// RawValue members hold the service's own text of a value it passed on, written back unchanged.

namespace tessary::chat {

struct SubMessage {
  std::string entry_id;
  std::string agent_id;
  std::string text;
  std::optional<std::string> channel;  // written as null when absent
  std::optional<std::string> reasoning;
  json::RawValue tool_calls;                     // left out when null
  json::RawValue attachments;                    // left out when null
  json::RawValue relayed_from;                   // left out when null
  std::optional<json::RawValue> progress_notes;  // a JSON null is written
  std::string created_at;
  std::optional<std::string> run_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> thread_key;
  json::RawValue moved_from;  // left out when null
  json::RawValue text_pages;  // left out when null
  std::optional<std::string> pages_thread_id;
  json::RawValue usage;  // left out when null
  std::optional<std::string> model;
  std::optional<bool> auto_routed;
  json::RawValue worked_ms;                      // left out when null
  std::optional<json::RawValue> citations;       // a JSON null is written
  std::optional<json::RawValue> docx_edits;      // a JSON null is written
  std::optional<json::RawValue> reviews;         // a JSON null is written
  std::optional<json::RawValue> memory_markers;  // a JSON null is written
};

struct SubStatus {
  std::string status;
  std::string run_id;  // always written, even empty
  std::optional<std::string> started_at;
  std::optional<std::string> entry_id;
  std::optional<std::string> note;
};

struct SubEffort {
  std::string effort;
};

struct SubDelta {
  std::int64_t seq = 0;
  std::string text;
  std::optional<std::string> run_id;
};

struct SubReasoning {
  std::int64_t seq = 0;
  std::string text;
  std::optional<std::string> run_id;
  bool started = false;  // written only when true
};

struct ToolStartArgs {
  std::optional<std::string> size;
  std::optional<std::string> quality;
  std::optional<std::string> prompt;
  std::vector<std::string> images;  // left out when empty
};

struct SubToolStart {
  std::int64_t seq = 0;
  std::string tool_name;
  std::string tool_use_id;
  std::optional<bool> external;
  std::optional<std::string> detail;
  std::optional<std::string> server_slug;
  std::optional<std::vector<std::string>> integrations;
  std::optional<bool> native;
  std::optional<std::string> run_id;
  std::optional<std::string> ts;
  std::optional<ToolBatch> batch;
  std::optional<ToolStartArgs> args;
};

struct SubProgress {
  std::int64_t seq = 0;
  std::string text;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> run_id;
};

struct SubImagePartial {
  std::string tool_use_id;
  std::uint64_t index = 0;
  std::optional<std::string> data_b64;
  std::optional<std::string> download_path;
  std::optional<std::string> mime;
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  std::optional<std::string> run_id;
};

struct SubToolFinish {
  std::int64_t seq = 0;
  std::string tool_use_id;
  std::string status;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> error;
  std::optional<json::RawValue> image;
  std::optional<bool> not_run;
  std::optional<std::string> run_id;
  std::optional<std::string> ts;
};

struct SubSandbox {
  std::int64_t seq = 0;
  std::string stream;
  std::string text;
  std::optional<std::string> run_id;
};

struct SubApproval {
  std::string entry_id;
  std::optional<std::string> run_id;
  std::optional<std::string> gate_id;
  std::optional<std::string> action;
  std::optional<std::string> summary;
  bool contained_run = false;  // written only when true
  std::string created_at;
};

struct SubQuestion {
  std::optional<std::string> entry_id;
  std::optional<std::string> run_id;
  std::string question_id;
  std::string question;
  json::RawValue options;  // always written, null included
  std::string created_at;
};

struct SubHandoff {
  std::optional<std::string> entry_id;
  std::optional<std::string> run_id;
  std::string gate_id;
  std::string reason;
  std::string site;
  std::optional<std::string> question;
};

struct SubTask {
  std::string entry_id;
  std::string task_id;
  std::optional<std::string> agent_id;
};

struct SubDispatchFailed {
  std::string entry_id;
  std::string text;
};

struct SubDone {};
struct SubGap {};

using ThreadFrame =
    std::variant<SubMessage, SubStatus, SubEffort, SubDelta, SubReasoning, SubToolStart,
                 SubProgress, SubImagePartial, SubToolFinish, SubSandbox, SubApproval, SubQuestion,
                 SubHandoff, SubTask, SubDispatchFailed, SubDone, SubGap>;

// "sub_message", "sub_status", ...
std::string_view thread_frame_kind(const ThreadFrame& frame);

// Appends the frame's compact JSON to `out`: "kind", then "data" with its members in their fixed
// order. Values passed on from the service are written as the service wrote them.
void thread_frame_write(const ThreadFrame& frame, std::string& out);

// Writes the frame into a buffer that starts with room for 128 bytes and sends it as one JSON
// message; the channel's error when it refuses it.
std::expected<void, std::string> thread_frame_send(const shell::Channel& channel,
                                                   const ThreadFrame& frame);

}  // namespace tessary::chat
