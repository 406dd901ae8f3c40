#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json/raw_value.hpp"
#include "base/json/read_error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"

// The records of an agent's timeline as the service streams them: an envelope whose "data" is a
// run lifecycle change, a streamed delta or a timeline entry. Each reads from an object or from
// an array of its members in declaration order; a member given twice, a missing required member
// or one of the wrong type makes it unreadable. Members of type any JSON keep the service's own
// text of their value (null when absent).

namespace tessary::chat {

struct TimelineEventDto {
  std::string type;
  std::optional<std::string> ts;
  json::RawValue data;
};

struct RunLifecycleDto {
  std::string run_id;
  std::optional<std::string> agent_id;
  std::string status;
  json::Value data;
};

struct StreamDeltaDto {
  std::string thread_id;
  std::string run_id;
  std::optional<std::string> agent_id;
  std::int64_t seq = 0;
  std::string text;
  std::optional<bool> done;
  json::RawValue frame;  // null when absent
};

struct TimelineEntryDto {
  std::string id;
  std::optional<std::string> thread_id;
  std::optional<std::string> home_thread_id;
  std::optional<std::string> run_id;
  std::string author_kind;
  std::optional<std::string> author_id;
  std::string entry_type;
  std::optional<std::string> channel;
  json::RawValue payload;
  std::string created_at;
};

// A tool call's place in a batch of parallel calls.
struct ToolBatch {
  std::uint32_t index = 0;
  std::uint32_t total = 0;

  friend bool operator==(const ToolBatch&, const ToolBatch&) = default;
};

// The envelope from an event's data: exactly one JSON value, white space around it allowed.
std::expected<TimelineEventDto, json::ReadError> timeline_event_read(std::string_view text);

// The records from the envelope's "data".
std::expected<RunLifecycleDto, json::ReadError> run_lifecycle_read(const json::RawValue& data);
std::expected<StreamDeltaDto, json::ReadError> stream_delta_read(const json::RawValue& data);
std::expected<TimelineEntryDto, json::ReadError> timeline_entry_read(const json::RawValue& data);

// The named member of the record's "data" when "data" is an object and the member is a string of
// at least one byte.
std::optional<std::string> lifecycle_data_string(const RunLifecycleDto& record,
                                                 std::string_view name);

}  // namespace tessary::chat

template <>
struct tessary::json::RecordTraits<tessary::chat::TimelineEventDto> {
  using T = tessary::chat::TimelineEventDto;
  static constexpr std::string_view kName = "TimelineEventDto";
  static constexpr auto kFields = std::make_tuple(field("type", &T::type), field("ts", &T::ts),
                                                  field_or_default("data", &T::data));
};

template <>
struct tessary::json::RecordTraits<tessary::chat::RunLifecycleDto> {
  using T = tessary::chat::RunLifecycleDto;
  static constexpr std::string_view kName = "RunLifecycleDto";
  static constexpr auto kFields =
      std::make_tuple(field("runId", &T::run_id), field("agentId", &T::agent_id),
                      field("status", &T::status), field_or_default("data", &T::data));
};

template <>
struct tessary::json::RecordTraits<tessary::chat::StreamDeltaDto> {
  using T = tessary::chat::StreamDeltaDto;
  static constexpr std::string_view kName = "StreamDeltaDto";
  static constexpr auto kFields = std::make_tuple(
      field("threadId", &T::thread_id), field("runId", &T::run_id), field("agentId", &T::agent_id),
      field("seq", &T::seq), field("text", &T::text), field("done", &T::done),
      field_or_default("frame", &T::frame));
};

template <>
struct tessary::json::RecordTraits<tessary::chat::TimelineEntryDto> {
  using T = tessary::chat::TimelineEntryDto;
  static constexpr std::string_view kName = "TimelineEntryDto";
  static constexpr auto kFields = std::make_tuple(
      field("id", &T::id), field("threadId", &T::thread_id),
      field("homeThreadId", &T::home_thread_id), field("runId", &T::run_id),
      field_or_default("authorKind", &T::author_kind), field("authorId", &T::author_id),
      field_or_default("entryType", &T::entry_type), field("channel", &T::channel),
      field_or_default("payload", &T::payload), field_or_default("createdAt", &T::created_at));
};

template <>
struct tessary::json::RecordTraits<tessary::chat::ToolBatch> {
  using T = tessary::chat::ToolBatch;
  static constexpr std::string_view kName = "ToolBatch";
  static constexpr auto kFields =
      std::make_tuple(field("index", &T::index), field("total", &T::total));
};
