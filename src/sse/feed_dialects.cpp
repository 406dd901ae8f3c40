/*
 * Turns the feed loop's callbacks into JSON frames on a webview channel, in two styles.
 * Pass-through feeds ask pass_through_frame for a frame or a reason to skip the event, and keep
 * the service's values as raw JSON; typed feeds give the data to their map override and wrap the
 * result under "kind" and "data". While the feed runs, a failed send becomes FeedStep::kOver,
 * which ends the loop. refused and stopped ignore the send result, since the loop returns after
 * them either way.
 */
#include "sse/feed_dialects.hpp"

#include <fmt/core.h>

#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/log.hpp"
#include "sse/sse_buffer.hpp"
#include "sse/stream_registries.hpp"
#include "sse/tagged_frame.hpp"

namespace tessary::sse {
namespace {

constexpr std::string_view kNonJson = "non-json data payload";
constexpr std::string_view kNoType = "no data.type and no event: line";

std::string http_code(int status) { return "http_" + std::to_string(status); }

// Any value other than kFrameTooLarge reads as an exhausted budget, so a new FeedStop needs its
// own case here.
const char* stop_code(FeedStop why) {
  return why == FeedStop::kFrameTooLarge ? "frame_too_large" : "reconnect_budget_exhausted";
}

// Looks at the event's name alone, not at a type inside its data. Only typed feeds filter on it; a
// pass-through feed forwards a "ping" event that carries JSON.
bool is_keepalive_type(const std::optional<std::string>& type) {
  return type && (*type == "ping" || *type == "reconnect" || *type == "keepalive");
}

}  // namespace

bool PassThroughFeed::send(std::string_view type, const json::RawValue& data) const {
  return channel_frame_send(channel_, type, data).has_value();
}

void PassThroughFeed::drop(std::string_view reason, const SseEvent& event) const {
  log::debug(kFeedLogTarget, "{}: dropping unforwardable block ({}); event={}", label_, reason,
             event.event ? *event.event : std::string("none"));
}

FeedStep PassThroughFeed::connected() {
  if (member_ != Member::kComputer) return FeedStep::kGoOn;
  return send("connected", json::RawValue()) ? FeedStep::kGoOn : FeedStep::kOver;
}

FeedStep PassThroughFeed::disconnected() {
  if (member_ != Member::kComputer) return FeedStep::kGoOn;
  return send("disconnected", json::RawValue()) ? FeedStep::kGoOn : FeedStep::kOver;
}

// The service's values go out as it wrote them; only "type" is read out of them.
std::variant<PassThroughFrame, PassThroughSkip> pass_through_frame(const SseEvent& event,
                                                                   PassThroughMember member) {
  using Member = PassThroughMember;
  // Comes before the data checks, so a "reconnect" event with missing or unreadable data still
  // yields a frame, where another event would be skipped.
  if (member == Member::kResuming && event.event == "reconnect") {
    PassThroughFrame frame{"reconnect", json::RawValue()};
    if (event.data) {
      if (auto read = json::RawValue::read(*event.data)) frame.data = std::move(*read);
    }
    return frame;
  }
  if (!event.data) return PassThroughSkip::kNoData;
  auto read = json::RawValue::read(*event.data);
  if (!read) return PassThroughSkip::kNonJson;
  json::RawValue& value = *read;
  PassThroughFrame frame;
  // A "type" that is not a string, such as 5, counts as absent and the event's name is used
  // instead.
  if (std::optional<json::RawValue> type = value.member("type");
      type && type->kind() == json::ValueKind::kString) {
    frame.type = json::read_as<std::string>(type->text()).value_or(std::string());
  } else if (event.event) {
    frame.type = *event.event;
  } else {
    return PassThroughSkip::kNoType;
  }
  if (value.is_object()) {
    std::optional<json::RawValue> data = value.member("data");
    if (member == Member::kComputer) {
      // For a computer member {"type":"t","data":1} sends 1, while {"type":"t","data":1,"frame":2}
      // and {"type":"t","x":1} are sent whole. A resuming member sends 1, 1 and null for the same
      // three.
      frame.data = data && !value.member("frame") ? std::move(*data) : std::move(value);
    } else if (data) {
      frame.data = std::move(*data);
    }
  } else if (member == Member::kComputer) {
    frame.data = std::move(value);
  }
  return frame;
}

FeedStep PassThroughFeed::event(const SseEvent& event) {
  auto frame = pass_through_frame(event, member_);
  if (const auto* skip = std::get_if<PassThroughSkip>(&frame)) {
    // An event without data is skipped silently; the other two reasons leave a debug line. In all
    // three cases the feed goes on.
    if (*skip != PassThroughSkip::kNoData) {
      drop(*skip == PassThroughSkip::kNonJson ? kNonJson : kNoType, event);
    }
    return FeedStep::kGoOn;
  }
  const auto& [type, data] = std::get<PassThroughFrame>(frame);
  if (send(type, data)) return FeedStep::kGoOn;
  if (member_ != Member::kComputer) {
    log::debug(kFeedLogTarget, "{}: channel send failed (webview gone)", label_);
  }
  return FeedStep::kOver;
}

FeedStep PassThroughFeed::oversized() {
  if (member_ == Member::kComputer) return FeedStep::kGoOn;
  // Uses the same frame type as a forwarded "reconnect" event, with a reason added. It goes out
  // for each oversized ending, so a feed that hits the limit has sent it before its
  // "stream_error".
  const json::RawValue data = json::RawValue::of(json::Value{{"reason", "frame_too_large"}});
  return send("reconnect", data) ? FeedStep::kGoOn : FeedStep::kOver;
}

void PassThroughFeed::refused(int status) {
  (void)send("stream_error", json::RawValue::of(json::Value{{"code", http_code(status)}}));
}

void PassThroughFeed::stopped(FeedStop why, const std::optional<std::string>& last_event_id) {
  if (why == FeedStop::kFrameTooLarge && member_ != Member::kComputer) {
    log::warn(kFeedLogTarget,
              "{}: {} connections in a row ended on a frame over {} bytes after Last-Event-ID {}; "
              "stopping (the hook refetches REST and re-subscribes without it)",
              label_, kFeedMaxOversizeRun + 1, kSseMaxPending,
              last_event_id ? *last_event_id : std::string("none"));
  }
  (void)send("stream_error", json::RawValue::of(json::Value{{"code", stop_code(why)}}));
}

bool typed_frame_send(const shell::Channel& channel, std::string_view kind, std::string_view data) {
  return channel.send_json(tagged_frame_write("kind", kind, data)).has_value();
}

FeedStep TypedFeed::connected() {
  return send("connected", json::Value::object()) ? FeedStep::kGoOn : FeedStep::kOver;
}

FeedStep TypedFeed::event(const SseEvent& event) {
  // Keepalives and events without data end here, so map sees neither.
  if (is_keepalive_type(event.event) || !event.data) return FeedStep::kGoOn;
  std::optional<TypedFrame> frame = map(*event.data);
  if (!frame) return FeedStep::kGoOn;
  if (typed_frame_send(channel_, frame->kind, frame->data)) return FeedStep::kGoOn;
  log::debug(kFeedLogTarget, "{}: channel send failed (webview gone)", label_);
  return FeedStep::kOver;
}

void TypedFeed::error(std::string code, std::string message) const {
  (void)send("error", json::Value{{"code", std::move(code)}, {"message", std::move(message)}});
}

// Sends an "error" without the "done" that refused and stopped add, because the loop will try
// again. A 503 gives the code "http_503".
FeedStep TypedFeed::retrying(int status) {
  const json::Value data = {
      {"code", http_code(status)},
      {"message", fmt::format("{} returned HTTP {}; retrying.", stream_name_, status)}};
  return send("error", data) ? FeedStep::kGoOn : FeedStep::kOver;
}

void TypedFeed::refused(int status) {
  // 401 and 403 get names of their own; a 404 becomes "http_404". "error" goes out before "done",
  // so the reason arrives ahead of the closing frame.
  const std::string code = status == 401   ? std::string("unauthorized")
                           : status == 403 ? std::string("forbidden")
                                           : http_code(status);
  error(code, fmt::format("{} returned HTTP {}.", stream_name_, status));
  (void)send("done", json::Value::object());
}

// In feed_loop_run a typed feed gets here only through the exhausted budget, since
// has_oversize_limit is false for it.
void TypedFeed::stopped(FeedStop why, const std::optional<std::string>&) {
  error(stop_code(why), "Live connection lost; falling back to refresh.");
  (void)send("done", json::Value::object());
}

}  // namespace tessary::sse
