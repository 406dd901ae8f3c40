#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/raw_value.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "shell/channel.hpp"
#include "sse/feed_loop.hpp"
#include "sse/sse_event.hpp"

// The two families of feed frames. Pass-through feeds forward the service's own event type and
// data as {"type","data"}; typed feeds read each event into a record of their own and send
// {"kind","data"} for the types they know, with frames for connection and failure.
namespace tessary::sse {

// The members of the pass-through family.
enum class PassThroughMember {
  kResuming,  // thread and space: resumes, forwards "reconnect" events, reports oversize
  kComputer,  // connected and disconnected frames, no resumption
};

// The frame a pass-through feed sends for one event: its type and `data` as the service wrote it.
struct PassThroughFrame {
  std::string type;
  json::RawValue data;
};
// Why an event sends no frame: it has no data, its data is no JSON, or neither the data nor the
// event names a type.
enum class PassThroughSkip { kNoData, kNonJson, kNoType };

// The frame of one event. A resuming member's "reconnect" event is a "reconnect" frame with its
// data when that is JSON (null otherwise). The type is the data's "type" string, else the event's
// name; the data is the object's "data" member (null without one). A computer member sends a
// non-object, or an object without "data" or with "frame", whole.
std::variant<PassThroughFrame, PassThroughSkip> pass_through_frame(const SseEvent& event,
                                                                   PassThroughMember member);

// The thread, space and remote computer feeds.
class PassThroughFeed final : public FeedDialect {
 public:
  using Member = PassThroughMember;

  PassThroughFeed(std::string_view label, shell::Channel channel, Member member)
      : label_(label), channel_(std::move(channel)), member_(member) {}

  std::string_view label() const override { return label_; }
  bool resumes() const override { return member_ == Member::kResuming; }
  FeedStep connected() override;
  FeedStep disconnected() override;
  FeedStep event(const SseEvent& event) override;
  FeedStep oversized() override;
  void refused(int status) override;
  void stopped(FeedStop why, const std::optional<std::string>& last_event_id) override;

 private:
  bool send(std::string_view type, const json::RawValue& data) const;
  void drop(std::string_view reason, const SseEvent& event) const;

  std::string_view label_;
  shell::Channel channel_;
  Member member_;
};

// Writes {"kind": kind, "data": data} ("kind" first, `data` being JSON text) and sends it as one
// JSON message; false when the channel's page is gone.
bool typed_frame_send(const shell::Channel& channel, std::string_view kind, std::string_view data);

// One frame of a typed feed; `data` is the JSON text of its data object, holding the service's
// values as it wrote them.
struct TypedFrame {
  std::string_view kind;
  std::string data;
};

// The work and personal feeds: the members differ in their record, its mapping and the name in
// their messages ("Work stream", "Me stream").
class TypedFeed : public FeedDialect {
 public:
  TypedFeed(std::string_view label, std::string_view stream_name, shell::Channel channel)
      : label_(label), stream_name_(stream_name), channel_(std::move(channel)) {}

  std::string_view label() const override { return label_; }
  bool has_oversize_limit() const override { return false; }
  bool bytes_reset_budget() const override { return true; }
  FeedStep connected() override;
  FeedStep event(const SseEvent& event) override;
  FeedStep oversized() override { return FeedStep::kGoOn; }
  FeedStep retrying(int status) override;
  void refused(int status) override;
  void stopped(FeedStop why, const std::optional<std::string>& last_event_id) override;

 protected:
  // The frame for one event's data; none skips the event.
  virtual std::optional<TypedFrame> map(std::string_view data) const = 0;

 private:
  bool send(std::string_view kind, const json::Value& data) const {
    return typed_frame_send(channel_, kind, json::to_json(data));
  }
  void error(std::string code, std::string message) const;

  std::string_view label_;
  std::string_view stream_name_;
  shell::Channel channel_;
};

}  // namespace tessary::sse
