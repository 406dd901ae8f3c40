/*
 * Reads timeline JSON in two steps, first the envelope from the event's text and then, by the
 * caller's choice of function, the record from the text of its data, with the member lists taken
 * from the RecordTraits in the header.
 */
#include "chat/timeline/timeline_records.hpp"

namespace tessary::chat {

std::expected<TimelineEventDto, json::ReadError> timeline_event_read(std::string_view text) {
  return json::read_record<TimelineEventDto>(text);
}

std::expected<RunLifecycleDto, json::ReadError> run_lifecycle_read(const json::RawValue& data) {
  return json::read_record<RunLifecycleDto>(data.text());
}

std::expected<StreamDeltaDto, json::ReadError> stream_delta_read(const json::RawValue& data) {
  return json::read_record<StreamDeltaDto>(data.text());
}

std::expected<TimelineEntryDto, json::ReadError> timeline_entry_read(const json::RawValue& data) {
  return json::read_record<TimelineEntryDto>(data.text());
}

std::optional<std::string> lifecycle_data_string(const RunLifecycleDto& record,
                                                 std::string_view name) {
  // A lifecycle record without "data" holds a null here, so this test also covers the absent case
  // before find is called.
  if (!record.data.is_object()) return std::nullopt;
  const auto it = record.data.find(name);
  if (it == record.data.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const json::Value::string_t&>();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace tessary::chat
