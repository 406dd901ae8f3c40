/*
 * Turns a ChatFrame into compact JSON, or counts the bytes that would take, with one templated
 * walk. write_frame emits the kind and visits the body; the write_fields overload for that frame
 * type then names the members in output order, and Members handles braces, commas and absent
 * values. Everything ends up in a sink: TextSink appends to the caller's string, LengthSink adds
 * up sizes. A change to the format is therefore made once, in the walk, as long as the two sinks
 * agree on what each primitive costs.
 */
#include "chat/stream/chat_frame_json.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace tessary::chat {
namespace {

// Both walks go through one of these two sinks, so the counter cannot drift from the writer.
class TextSink {
 public:
  // Keeps a reference, so the string must outlive the sink. Nothing clears it: output goes after
  // whatever it already holds.
  explicit TextSink(std::string& out) : out_(out) {}
  void raw(std::string_view bytes) { out_.append(bytes); }
  void string(std::string_view text) { json::write_string(out_, text); }
  void u64(std::uint64_t value) { json::write_u64(out_, value); }
  void f64(double value) { json::write_f64(out_, value); }
  void value(const json::Value& value) { json::write_value(out_, value); }

 private:
  std::string& out_;
};

// Needs the same set of calls as TextSink, because the templates use either one. Each method must
// add exactly the number of bytes its twin there appends.
class LengthSink {
 public:
  void raw(std::string_view bytes) { length_ += bytes.size(); }
  void string(std::string_view text) {
    // The two quotes around the text; the call below adds the escaped content to the same counter.
    // A quote, a tab and the byte 0x01 come to 2 + (2 + 2 + 6) = 12.
    length_ += 2;
    json::json_string_escaped_length(text, length_);
  }
  void u64(std::uint64_t value) { length_ += json::u64_length(value); }
  void f64(double value) { length_ += json::f64_length(value); }
  void value(const json::Value& value) { json::json_value_encoded_length(value, length_); }
  std::size_t length() const { return length_; }

 private:
  std::size_t length_ = 0;
};

// The members of one data object. Names are plain ASCII and written as they are.
template <class Sink>
class Members {
 public:
  // Writes the opening brace at once, so an object must be built only when the sink stands where
  // its value belongs. There is no destructor to end it: close() has to be called once, after the
  // last member.
  explicit Members(Sink& sink) : sink_(sink) { sink_.raw("{"); }
  void close() { sink_.raw("}"); }

  void put(std::string_view name, const std::string& text) {
    key(name);
    sink_.string(text);
  }
  // A string literal passed as the value would land here, since a pointer converts to bool before
  // it converts to std::string. Pass text as std::string.
  void put(std::string_view name, bool flag) {
    key(name);
    sink_.raw(flag ? "true" : "false");
  }
  void put(std::string_view name, std::uint64_t number) {
    key(name);
    sink_.u64(number);
  }
  void put(std::string_view name, double number) {
    key(name);
    sink_.f64(number);
  }
  void put(std::string_view name, const json::Value& value) {
    key(name);
    sink_.value(value);
  }
  void put(std::string_view name, const std::vector<std::string>& texts) {
    key(name);
    sink_.raw("[");
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // The comma goes before each element but the first, so an empty list comes out as [] and no
      // comma trails.
      if (i > 0) sink_.raw(",");
      sink_.string(texts[i]);
    }
    sink_.raw("]");
  }
  void put(std::string_view name, const TokenUsage& usage) {
    key(name);
    // The nested object shares the sink but has its own first_ flag, so its first key gets no
    // comma and the outer object's comma state is left alone. It must be closed before the outer
    // object gets its next member.
    Members<Sink> inner(sink_);
    inner.put("inputTokens", usage.input_tokens);
    inner.put("outputTokens", usage.output_tokens);
    inner.or_null("cacheReadTokens", usage.cache_read_tokens);
    inner.or_null("cacheCreationTokens", usage.cache_creation_tokens);
    inner.or_omit("costUsdMicros", usage.cost_usd_micros);
    inner.close();
  }

  // Written as null when absent.
  template <class T>
  void or_null(std::string_view name, const std::optional<T>& field) {
    if (field) {
      put(name, *field);
    } else {
      // An absent value still needs its key, and going through key() keeps the comma state right
      // for the member that follows.
      key(name);
      sink_.raw("null");
    }
  }
  // Left out when absent.
  template <class T>
  void or_omit(std::string_view name, const std::optional<T>& field) {
    // Nothing reaches key() when the field is absent, so first_ stays as it was and no stray comma
    // appears, even if the left-out member would have come first.
    if (field) put(name, *field);
  }

 private:
  void key(std::string_view name) {
    // Writes the separator together with the opening quote: the first key starts with " and later
    // ones with ,". The name is not escaped, so it must hold no quote, backslash or control byte.
    sink_.raw(first_ ? "\"" : ",\"");
    first_ = false;
    sink_.raw(name);
    sink_.raw("\":");
  }

  Sink& sink_;
  bool first_ = true;
};

// Each overload below lists one frame type's members, and the order of the calls is the order of
// the keys. Whether an optional uses or_null or or_omit is part of the format and differs from
// member to member, so copy neither blindly to a new field.
template <class Sink>
void write_fields(Members<Sink>& m, const TokenFrame& f) {
  m.put("text", f.text);
  m.or_null("gatewayKind", f.gateway_kind);
}
template <class Sink>
void write_fields(Members<Sink>& m, const ReasoningFrame& f) {
  m.put("text", f.text);
  // False is dropped, not written, which is why this does not simply call put with the flag.
  if (f.started) m.put("started", true);
}
template <class Sink>
void write_fields(Members<Sink>& m, const StepStartFrame& f) {
  m.put("toolName", f.tool_name);
  m.put("args", f.args);
  m.put("callId", f.call_id);
  m.or_omit("serverId", f.server_id);
  m.or_omit("serverSlug", f.server_slug);
  m.or_omit("integrations", f.integrations);
}
template <class Sink>
void write_fields(Members<Sink>& m, const StepFinishFrame& f) {
  m.put("callId", f.call_id);
  m.put("result", f.result);
  m.or_null("error", f.error);
}
template <class Sink>
void write_fields(Members<Sink>& m, const PlanFrame& f) {
  m.put("intent", f.intent);
  m.put("plan", f.plan);
  m.or_null("threadId", f.thread_id);
  // The key keeps its underscore, unlike the camelCase ones around it.
  m.or_omit("ask_phrase", f.ask_phrase);
}
template <class Sink>
void write_fields(Members<Sink>& m, const ConfirmFrame& f) {
  m.put("confirmId", f.confirm_id);
  m.put("summary", f.summary);
  m.or_null("toolName", f.tool_name);
  m.or_omit("preview", f.preview);
}
template <class Sink>
void write_fields(Members<Sink>& m, const ConfirmResolvedFrame& f) {
  m.put("confirmId", f.confirm_id);
  m.put("approved", f.approved);
  m.put("by", f.by);
}
template <class Sink>
void write_fields(Members<Sink>& m, const QuestionFrame& f) {
  m.put("questionId", f.question_id);
  m.put("question", f.question);
  m.put("options", f.options);
  m.or_omit("actorLabel", f.actor_label);
}
template <class Sink>
void write_fields(Members<Sink>& m, const ClarifyFrame& f) {
  m.put("reason", f.reason);
}
template <class Sink>
void write_fields(Members<Sink>& m, const RefusedFrame& f) {
  m.put("reason", f.reason);
}
// Mixes both forms of absence: with only agent_id "a" set, the data is
// {"agentId":"a","threadId":null}, without taskId and wakesRunId.
template <class Sink>
void write_fields(Members<Sink>& m, const HandoffFrame& f) {
  m.put("agentId", f.agent_id);
  m.or_omit("taskId", f.task_id);
  m.or_null("threadId", f.thread_id);
  m.or_omit("wakesRunId", f.wakes_run_id);
}
template <class Sink>
void write_fields(Members<Sink>& m, const AgentAddressedFrame& f) {
  m.put("agentId", f.agent_id);
  m.or_null("channel", f.channel);
  m.or_null("senderHumanId", f.sender_human_id);
}
template <class Sink>
void write_fields(Members<Sink>& m, const AgentWorkingFrame& f) {
  m.put("agentId", f.agent_id);
  m.put("agentName", f.agent_name);
  m.put("threadId", f.thread_id);
  m.or_omit("taskId", f.task_id);
}
template <class Sink>
void write_fields(Members<Sink>& m, const AcceptedFrame& f) {
  m.or_null("requestId", f.request_id);
  m.or_omit("acceptedAt", f.accepted_at);
  m.or_omit("ask_phrase", f.ask_phrase);
}
// channelId is the one optional written as null here; the other three vanish when absent. A
// replayed flag of false is present and so is written.
template <class Sink>
void write_fields(Members<Sink>& m, const SpaceAskFrame& f) {
  m.put("threadId", f.thread_id);
  m.or_omit("entryId", f.entry_id);
  m.put("conversationId", f.conversation_id);
  m.or_omit("spaceId", f.space_id);
  m.or_null("channelId", f.channel_id);
  m.or_omit("replayed", f.replayed);
}
template <class Sink>
void write_fields(Members<Sink>& m, const FinalFrame& f) {
  m.put("text", f.text);
  m.put("usage", f.usage);
  m.or_omit("stoppedReason", f.stopped_reason);
  m.or_omit("model", f.model);
  m.or_omit("autoRouted", f.auto_routed);
  m.or_omit("citations", f.citations);
  m.or_omit("retry", f.retry);
  m.or_omit("awaitingConfirm", f.awaiting_confirm);
  m.or_omit("pointer", f.pointer);
  m.or_omit("partialLeg", f.partial_leg);
}
template <class Sink>
void write_fields(Members<Sink>& m, const CacheFrame& f) {
  m.put("readTokens", f.read_tokens);
  m.put("writeTokens", f.write_tokens);
  m.put("ratio", f.ratio);
}
template <class Sink>
void write_fields(Members<Sink>& m, const TextRetractFrame& f) {
  m.put("keep", f.keep);
}
template <class Sink>
void write_fields(Members<Sink>& m, const ProgressFrame& f) {
  m.put("toolUseId", f.tool_use_id);
  m.put("text", f.text);
}
// None of these is optional, so a default-built frame still writes all its keys, each with an
// empty string.
template <class Sink>
void write_fields(Members<Sink>& m, const MemoryProposalFrame& f) {
  m.put("proposalId", f.proposal_id);
  m.put("initiatorHumanId", f.initiator_human_id);
  m.put("content", f.content);
  m.put("status", f.status);
  m.put("createdAt", f.created_at);
}
template <class Sink>
void write_fields(Members<Sink>& m, const ToolSearchFrame& f) {
  m.put("query", f.query);
  m.put("count", f.count);
  m.put("tools", f.tools);
  m.or_omit("error", f.error);
}
template <class Sink>
void write_fields(Members<Sink>& m, const CompactionFrame& f) {
  m.or_null("summary", f.summary);
  m.or_omit("foldedCount", f.folded_count);
}
template <class Sink>
void write_fields(Members<Sink>& m, const ErrorFrame& f) {
  m.put("message", f.message);
  m.or_omit("code", f.code);
  m.or_omit("retryable", f.retryable);
}

// The shared walk behind both public functions. std::visit builds the lambda for every
// alternative, so a new frame type without a write_fields overload or a branch of its own fails to
// compile.
template <class Sink>
void write_frame(Sink& sink, const ChatFrame& frame) {
  sink.raw("{\"kind\":");
  sink.string(frame_kind_name(frame.kind()));
  sink.raw(",\"data\":");
  std::visit(
      [&sink]<class T>(const T& body) {
        if constexpr (std::is_same_v<T, ArtifactRevisionFrame> ||
                      std::is_same_v<T, FileSavedFrame>) {
          // The value is the whole data, so no braces are added: a stored 7 gives "data":7.
          sink.value(body.value);
        } else if constexpr (std::is_same_v<T, DoneFrame>) {
          sink.raw("{}");
        } else {
          // Built only after "data": has gone out, as the constructor writes the brace straight
          // away.
          Members<Sink> members(sink);
          write_fields(members, body);
          members.close();
        }
      },
      frame.body);
  sink.raw("}");
}

}  // namespace

void chat_frame_to_json(const ChatFrame& frame, std::string& buffer) {
  TextSink sink(buffer);
  write_frame(sink, frame);
}

std::size_t chat_frame_json_length(const ChatFrame& frame) {
  // Runs the full walk, so the cost grows with the frame's size, but no output string is built.
  // The token frame with text "Hi" and no gateway_kind gives 56.
  LengthSink sink;
  write_frame(sink, frame);
  return sink.length();
}

}  // namespace tessary::chat
