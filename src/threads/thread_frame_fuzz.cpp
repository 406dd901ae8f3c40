// libFuzzer target: the first byte chooses the pass-through member (thread and space, or the
// remote computer); the rest is an event stream as the service sends it. Each event's frame
// carries the data's "type" string (else the event's name) and its data as the service wrote
// it: a piece of the event's own text. The frame as written reads back, with the strict reader,
// as an object of exactly "type" and "data" holding those values; an event whose data does not
// read is skipped as non-JSON, never sent.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/reader.hpp"
#include "sse/feed_dialects.hpp"
#include "sse/sse_buffer.hpp"
#include "sse/stream_registries.hpp"
#include "support/fuzz_check.hpp"

namespace {

using namespace tessary;

// The type a frame of `data` must carry: its "type" string (a repeated key keeps its last, as
// the frame reads it), else the event's name.
std::optional<std::string> expected_type(const json::Value& data, const sse::SseEvent& event) {
  if (data.is_object()) {
    const auto type = data.find("type");
    if (type != data.end() && type->is_string()) return type->get<std::string>();
  }
  return event.event;
}

void check_event(const sse::SseEvent& event, sse::PassThroughMember member,
                 std::string_view stream) {
  const auto got = sse::pass_through_frame(event, member);
  const bool reconnect = member == sse::PassThroughMember::kResuming && event.event == "reconnect";
  const auto value =
      event.data ? json::parse(*event.data) : std::expected<json::Value, json::ReadError>();
  if (const auto* skip = std::get_if<sse::PassThroughSkip>(&got)) {
    if (reconnect) test::fuzz_fail("a reconnect event sent no frame", stream);
    if (!event.data) {
      if (*skip != sse::PassThroughSkip::kNoData) test::fuzz_fail("no data, other reason", stream);
      return;
    }
    if (!value) {
      if (*skip != sse::PassThroughSkip::kNonJson) test::fuzz_fail("no JSON, other reason", stream);
      return;
    }
    if (*skip != sse::PassThroughSkip::kNoType || expected_type(*value, event)) {
      test::fuzz_fail("an event with JSON data and a type was skipped", stream);
    }
    return;
  }
  const auto& frame = std::get<sse::PassThroughFrame>(got);
  if (!event.data && !reconnect) test::fuzz_fail("a frame without data", stream);
  if (event.data && !value && !reconnect)
    test::fuzz_fail("a frame of data that does not read", stream);

  // The data goes out as the service wrote it: a piece of the event's data, or null.
  const std::string_view data_text = frame.data.text();
  if (data_text != "null" && (!event.data || event.data->find(data_text) == std::string::npos)) {
    test::fuzz_fail("the frame's data is not the service's text", stream);
  }
  const auto data = json::parse(data_text.empty() ? "null" : data_text);
  if (!data) test::fuzz_fail("the frame's data does not read", stream);

  if (reconnect) {
    if (frame.type != "reconnect") test::fuzz_fail("a reconnect frame of another type", stream);
  } else {
    const auto type = expected_type(*value, event);
    if (!type || frame.type != *type)
      test::fuzz_fail("the frame's type is not the event's", stream);
    if (member == sse::PassThroughMember::kResuming) {
      json::Value want = nullptr;
      if (value->is_object()) {
        if (auto it = value->find("data"); it != value->end()) want = *it;
      }
      if (*data != want) test::fuzz_fail("the frame's data is not the event's \"data\"", stream);
    }
  }

  const std::string written = sse::channel_frame_write(frame.type, frame.data);
  const auto read = json::parse(written);
  if (!read) test::fuzz_fail("a written frame does not read", stream);
  if (!read->is_object() || read->size() != 2 || !read->contains("type") ||
      !read->contains("data")) {
    test::fuzz_fail("a written frame is not {type, data}", stream);
  }
  if (!written.starts_with(R"({"type":)"))
    test::fuzz_fail("a frame does not start with its type", stream);
  if ((*read)["type"] != frame.type) test::fuzz_fail("the written type reads otherwise", stream);
  if ((*read)["data"] != *data) test::fuzz_fail("the written data reads otherwise", stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  const auto member =
      (bytes[0] & 1) != 0 ? sse::PassThroughMember::kComputer : sse::PassThroughMember::kResuming;
  const std::string_view stream(reinterpret_cast<const char*>(bytes + 1), size - 1);
  return test::fuzz_run([&] {
    auto buf = sse::sse_buffer_new();
    sse::sse_buffer_extend(buf, stream);
    for (;;) {
      auto next = sse::sse_event_next(buf);
      if (!next || !next->has_value()) break;
      check_event(**next, member, stream);
    }
  });
}
