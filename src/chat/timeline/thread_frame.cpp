/*
 * Writes a frame as a JSON object with its kind and its data. The kind comes from a table indexed
 * by the variant's active alternative, and the data from the write_data overload for that
 * alternative, chosen through std::visit. Those overloads share the Members helper, whose methods
 * decide whether an absent, null or false value is written or left out. Sending first builds the
 * whole text and then hands it to the channel.
 */
#include "chat/timeline/thread_frame.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "base/json/writer.hpp"

namespace tessary::chat {
namespace {

// The names must stand in the same order as the alternatives of ThreadFrame: SubDelta has index 3
// and so gets the fourth name, "sub_delta". The compiler rejects a surplus name but not a swapped
// one, and a missing one leaves an empty name at the end, so change both lists together.
constexpr std::array<std::string_view, std::variant_size_v<ThreadFrame>> kKinds = {
    "sub_message",    "sub_status",   "sub_effort",        "sub_delta",       "sub_reasoning",
    "sub_tool_start", "sub_progress", "sub_image_partial", "sub_tool_finish", "sub_sandbox",
    "sub_approval",   "sub_question", "sub_handoff",       "sub_task",        "sub_dispatch_failed",
    "sub_done",       "sub_gap",
};

// The members of one data object.
class Members {
 public:
  explicit Members(std::string& out) : object_(out) {}
  void close() { object_.close(); }

  void string(std::string_view key, std::string_view value) {
    json::write_string(object_.key(key), value);
  }
  // Needed beside the other overloads: a std::string converts equally well to a string_view and to
  // an optional string, so without an exact match the call would be ambiguous.
  void string(std::string_view key, const std::string& value) {
    string(key, std::string_view(value));
  }
  // Only absence leaves the member out; an empty string that is present is written as "".
  void string(std::string_view key, const std::optional<std::string>& value) {
    if (value) string(key, std::string_view(*value));
  }
  void string_or_null(std::string_view key, const std::optional<std::string>& value) {
    if (value) {
      string(key, std::string_view(*value));
    } else {
      // The key stays even without a value, so the reader sees an explicit null.
      object_.key(key).append("null");
    }
  }
  void i64(std::string_view key, std::int64_t value) { json::write_i64(object_.key(key), value); }
  void u64(std::string_view key, std::uint64_t value) { json::write_u64(object_.key(key), value); }
  void u64(std::string_view key, const std::optional<std::uint64_t>& value) {
    if (value) u64(key, *value);
  }
  void boolean(std::string_view key, bool value) {
    object_.key(key).append(value ? "true" : "false");
  }
  // A present false is written, in contrast to true_when_set, which leaves false out.
  void boolean(std::string_view key, const std::optional<bool>& value) {
    if (value) boolean(key, *value);
  }
  void true_when_set(std::string_view key, bool value) {
    if (value) boolean(key, true);
  }
  // The text is appended as it stands, without quoting or escaping, so it has to be a complete
  // JSON value already.
  void value(std::string_view key, const json::RawValue& value) {
    object_.key(key).append(value.text());
  }
  void value_unless_null(std::string_view key, const json::RawValue& value) {
    // The parameter hides the method of the same name, hence the explicit this.
    if (!value.is_null()) this->value(key, value);
  }
  // Only an absent optional is skipped. One that holds JSON null writes null, which is how the two
  // cases stay distinct for the reader.
  void value(std::string_view key, const std::optional<json::RawValue>& value) {
    if (value) this->value(key, *value);
  }
  void strings(std::string_view key, const std::vector<std::string>& list) {
    json::ArrayWriter array(object_.key(key));
    for (const std::string& item : list) json::write_string(array.element(), item);
    array.close();
  }
  // Writes the key and returns the string to append to. The caller must add exactly one value
  // there before using this object again, or the JSON breaks.
  std::string& raw(std::string_view key) { return object_.key(key); }

 private:
  json::ObjectWriter object_;
};

// In this and the following overloads the order of the calls is the order of the members in the
// output. The choice between value and value_unless_null follows the field's type: plain raw
// values drop null here, optional ones keep it.
void write_data(const SubMessage& f, Members& m) {
  m.string("entryId", f.entry_id);
  m.string("agentId", f.agent_id);
  m.string("text", f.text);
  m.string_or_null("channel", f.channel);
  m.string("reasoning", f.reasoning);
  m.value_unless_null("toolCalls", f.tool_calls);
  m.value_unless_null("attachments", f.attachments);
  m.value_unless_null("relayedFrom", f.relayed_from);
  m.value("progressNotes", f.progress_notes);
  m.string("createdAt", f.created_at);
  m.string("runId", f.run_id);
  m.string("conversationId", f.conversation_id);
  m.string("threadKey", f.thread_key);
  m.value_unless_null("movedFrom", f.moved_from);
  m.value_unless_null("textPages", f.text_pages);
  m.string("pagesThreadId", f.pages_thread_id);
  m.value_unless_null("usage", f.usage);
  m.string("model", f.model);
  m.boolean("autoRouted", f.auto_routed);
  m.value_unless_null("workedMs", f.worked_ms);
  m.value("citations", f.citations);
  m.value("docxEdits", f.docx_edits);
  m.value("reviews", f.reviews);
  m.value("memoryMarkers", f.memory_markers);
}

void write_data(const SubStatus& f, Members& m) {
  m.string("status", f.status);
  m.string("runId", f.run_id);
  m.string("startedAt", f.started_at);
  m.string("entryId", f.entry_id);
  m.string("note", f.note);
}

void write_data(const SubEffort& f, Members& m) { m.string("effort", f.effort); }

void write_data(const SubDelta& f, Members& m) {
  m.i64("seq", f.seq);
  m.string("text", f.text);
  m.string("runId", f.run_id);
}

void write_data(const SubReasoning& f, Members& m) {
  m.i64("seq", f.seq);
  m.string("text", f.text);
  m.string("runId", f.run_id);
  m.true_when_set("started", f.started);
}

void write_data(const SubToolStart& f, Members& m) {
  m.i64("seq", f.seq);
  m.string("toolName", f.tool_name);
  m.string("toolUseId", f.tool_use_id);
  m.boolean("external", f.external);
  m.string("detail", f.detail);
  m.string("serverSlug", f.server_slug);
  if (f.integrations) m.strings("integrations", *f.integrations);
  m.boolean("native", f.native);
  m.string("runId", f.run_id);
  m.string("ts", f.ts);
  if (f.batch) {
    // The nested object must be closed before `m` gets its next key, because its members go in as
    // the value of "batch".
    Members batch(m.raw("batch"));
    batch.u64("index", f.batch->index);
    batch.u64("total", f.batch->total);
    batch.close();
  }
  if (f.args) {
    Members args(m.raw("args"));
    args.string("size", f.args->size);
    args.string("quality", f.args->quality);
    args.string("prompt", f.args->prompt);
    // The list is not optional, so emptiness is tested here to keep "images" out.
    if (!f.args->images.empty()) args.strings("images", f.args->images);
    args.close();
  }
}

void write_data(const SubProgress& f, Members& m) {
  m.i64("seq", f.seq);
  m.string("text", f.text);
  m.string("toolUseId", f.tool_use_id);
  m.string("runId", f.run_id);
}

void write_data(const SubImagePartial& f, Members& m) {
  m.string("toolUseId", f.tool_use_id);
  m.u64("index", f.index);
  m.string("dataB64", f.data_b64);
  m.string("downloadPath", f.download_path);
  m.string("mime", f.mime);
  m.u64("width", f.width);
  m.u64("height", f.height);
  m.string("runId", f.run_id);
}

void write_data(const SubToolFinish& f, Members& m) {
  m.i64("seq", f.seq);
  m.string("toolUseId", f.tool_use_id);
  m.string("status", f.status);
  m.u64("durationMs", f.duration_ms);
  m.string("error", f.error);
  m.value("image", f.image);
  m.boolean("notRun", f.not_run);
  m.string("runId", f.run_id);
  m.string("ts", f.ts);
}

void write_data(const SubSandbox& f, Members& m) {
  m.i64("seq", f.seq);
  m.string("stream", f.stream);
  m.string("text", f.text);
  m.string("runId", f.run_id);
}

void write_data(const SubApproval& f, Members& m) {
  m.string("entryId", f.entry_id);
  m.string("runId", f.run_id);
  m.string("gateId", f.gate_id);
  m.string("action", f.action);
  m.string("summary", f.summary);
  // Absence of this member therefore means false.
  m.true_when_set("containedRun", f.contained_run);
  m.string("createdAt", f.created_at);
}

void write_data(const SubQuestion& f, Members& m) {
  m.string("entryId", f.entry_id);
  m.string("runId", f.run_id);
  m.string("questionId", f.question_id);
  m.string("question", f.question);
  m.value("options", f.options);
  m.string("createdAt", f.created_at);
}

void write_data(const SubHandoff& f, Members& m) {
  m.string("entryId", f.entry_id);
  m.string("runId", f.run_id);
  m.string("gateId", f.gate_id);
  m.string("reason", f.reason);
  m.string("site", f.site);
  m.string("question", f.question);
}

void write_data(const SubTask& f, Members& m) {
  m.string("entryId", f.entry_id);
  m.string("taskId", f.task_id);
  m.string("agentId", f.agent_id);
}

void write_data(const SubDispatchFailed& f, Members& m) {
  m.string("entryId", f.entry_id);
  m.string("text", f.text);
}

// These frames have no fields, yet std::visit needs an overload for every alternative. The result
// is an empty data object, as in {"kind":"sub_done","data":{}}.
void write_data(const SubDone&, Members&) {}
void write_data(const SubGap&, Members&) {}

}  // namespace

std::string_view thread_frame_kind(const ThreadFrame& frame) { return kKinds[frame.index()]; }

// Appends without clearing `out`, so a caller can place the frame after text already there. The
// data object is closed before the outer one that contains it.
void thread_frame_write(const ThreadFrame& frame, std::string& out) {
  json::ObjectWriter outer(out);
  json::write_string(outer.key("kind"), thread_frame_kind(frame));
  Members data(outer.key("data"));
  // The overload is picked from the alternative's type, so a new alternative without its own
  // write_data does not compile.
  std::visit([&data](const auto& body) { write_data(body, data); }, frame);
  data.close();
  outer.close();
}

std::expected<void, std::string> thread_frame_send(const shell::Channel& channel,
                                                   const ThreadFrame& frame) {
  std::string text;
  text.reserve(128);
  thread_frame_write(frame, text);
  // The text is complete before the channel sees it and is moved, not copied. A refusal is
  // returned to the caller without another attempt.
  return channel.send_json(std::move(text));
}

}  // namespace tessary::chat
