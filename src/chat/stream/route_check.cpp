/*
 * Checks that the ways of reading one chat stream event agree, using the tree route as the
 * reference. Each event is read by the tree route, then by the combined route, then by the direct
 * route alone where it is eligible, each time from a fresh copy of the same starting cursor. A
 * capturing log sink is emptied after each reading so that the lines can be told apart. A frame is
 * finally written to JSON, measured and read back.
 */
#include "chat/stream/route_check.hpp"

#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "base/text/unicode.hpp"
#include "chat/stream/chat_frame_json.hpp"
#include "chat/stream/chat_frame_read_tagged.hpp"
#include "chat/stream/chat_stream_routes.hpp"
#include "chat/stream/frame_generator.hpp"
#include "chat/stream/plain_token.hpp"

namespace tessary::chat::testgen {
namespace {

using detail::ChatStreamRoute;
using detail::DirectOutcome;
using detail::EventOutcome;

std::string shown(const EventOutcome& outcome) {
  if (!outcome) return "error: " + outcome.error().to_string();
  if (!*outcome) return "skip";
  std::string out;
  chat_frame_to_json(**outcome, out);
  return out;
}

std::string shown(const ChatStreamCursor& cursor) {
  return "request " + cursor.last_request_id.value_or("-") + ", event " +
         cursor.last_event_id.value_or("-");
}

// Outcomes have three forms, compared in turn: an error, a skip (a value holding no frame) and a
// frame. An error equals only an equal error, and a skip never equals a frame.
bool same_outcome(const EventOutcome& a, const EventOutcome& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  if (a->has_value() != b->has_value()) return false;
  return !a->has_value() || same_frame(**a, **b);
}

// JSON has no number for NaN or infinity, so a cache frame with such a ratio cannot be expected to
// read back the same. Other frames pass.
bool has_finite_ratio(const ChatFrame& frame) {
  const auto* cache = std::get_if<CacheFrame>(&frame.body);
  return cache == nullptr || std::isfinite(cache->ratio);
}

}  // namespace

class RouteChecker::Sink : public log::Sink {
 public:
  void write(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(record.target) + " " + std::string(record.message));
  }
  // Hands over the captured lines and leaves the list empty under one lock, so no line is lost or
  // seen twice.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

RouteChecker::RouteChecker() : sink_(std::make_shared<Sink>()) {
  log::set_filter(log::Filter{log::Level::kInfo, {{"app_lib::chat::stream", log::Level::kDebug}}});
  handle_ = log::add_sink(sink_);
}

RouteChecker::~RouteChecker() { log::set_filter(log::Filter{}); }

// Stops at the first difference, so the later counters do not move for an event that fails early:
// one whose outcomes differ adds to `events`, and to `errors` if the tree route failed, but to no
// route counter.
std::optional<std::string> RouteChecker::check(const sse::SseEvent& event,
                                               const ChatStreamCursor& start) {
  ++stats_.events;
  ChatStreamCursor tree_cursor = start;
  const EventOutcome tree = detail::read_event(event, tree_cursor, ChatStreamRoute::kTreeOnly);
  const std::vector<std::string> tree_log = sink_->take();
  if (!tree) ++stats_.errors;

  ChatStreamCursor both_cursor = start;
  const EventOutcome both = detail::read_event(event, both_cursor, ChatStreamRoute::kDirectFirst);
  const std::vector<std::string> both_log = sink_->take();

  const std::string data = event.data.value_or("<no data>");
  if (!same_outcome(tree, both)) {
    return "outcomes differ for " + data + "\n tree:   " + shown(tree) +
           "\n direct: " + shown(both);
  }
  if (tree_cursor != both_cursor) {
    return "cursors differ for " + data + "\n tree:   " + shown(tree_cursor) +
           "\n direct: " + shown(both_cursor);
  }
  if (tree_log != both_log) return "log lines differ for " + data;

  const std::string_view trimmed =
      event.data ? text::trim_white_space(*event.data) : std::string_view();

  // Only counts here; the text read is not compared.
  if (std::string text; !trimmed.empty() && detail::plain_token_read(trimmed, text)) {
    ++stats_.plain_tokens;
  }

  // The direct route alone, where it does not give up, must say what the tree route says.
  if (!event.data || trimmed.empty() || !detail::direct_route_eligible(trimmed)) {
    ++stats_.ineligible;
  } else {
    ChatStreamCursor direct_cursor = start;
    DirectOutcome direct = detail::read_event_direct(trimmed, event.id, direct_cursor);
    (void)sink_->take();
    if (direct.kind == DirectOutcome::Kind::kGiveUp) {
      ++stats_.gave_up;
      // Giving up must leave the cursor as it was, since the tree route then reads the same event
      // from it.
      if (direct_cursor != start) return "the direct route gave up after moving the cursor";
    } else {
      ++(direct.kind == DirectOutcome::Kind::kFrame ? stats_.direct_frames : stats_.direct_skips);
      const EventOutcome as_outcome = std::move(direct.frame);
      if (!same_outcome(tree, as_outcome) || direct_cursor != tree_cursor) {
        return "direct route alone differs for " + data + "\n tree:   " + shown(tree) +
               "\n direct: " + shown(as_outcome);
      }
    }
  }

  if (tree && *tree) {
    const ChatFrame& frame = **tree;
    std::string text;
    chat_frame_to_json(frame, text);
    // The counter must give the exact number of bytes written, also for frames whose ratio is not
    // finite.
    if (chat_frame_json_length(frame) != text.size()) return "length counter differs for " + text;
    if (has_finite_ratio(frame)) {
      auto back = chat_frame_read_tagged(text);
      if (!back) return "written frame does not read back: " + back.error().to_string();
      if (!same_frame(*back, frame)) return "written frame reads back different: " + text;
    }
  }
  return std::nullopt;
}

}  // namespace tessary::chat::testgen
