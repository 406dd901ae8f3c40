#pragma once

// Runs one event through both routes of the chat stream reader and reports any difference in
// frame, error, skip, cursor or log line. Shared by the differential test and the fuzz target.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "chat/stream/chat_stream_next_frame.hpp"
#include "sse/sse_event.hpp"

namespace tessary::chat::testgen {

struct RouteStats {
  std::size_t events = 0;
  std::size_t ineligible = 0;     // the direct route was not tried
  std::size_t direct_frames = 0;  // the direct route itself gave the frame
  std::size_t direct_skips = 0;
  std::size_t gave_up = 0;       // the direct route handed the event to the tree route
  std::size_t plain_tokens = 0;  // the plain token route took the event
  std::size_t errors = 0;
};

class RouteChecker {
 public:
  // Turns on the reader's Debug lines and captures them while it lives.
  RouteChecker();
  ~RouteChecker();
  RouteChecker(const RouteChecker&) = delete;
  RouteChecker& operator=(const RouteChecker&) = delete;

  // None when both routes agree (and every frame's length counter matches its text and the
  // frame reads back from its text); else what differed.
  std::optional<std::string> check(const sse::SseEvent& event, const ChatStreamCursor& start);

  const RouteStats& stats() const { return stats_; }

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  log::SinkHandle handle_;
  RouteStats stats_;
};

}  // namespace tessary::chat::testgen
