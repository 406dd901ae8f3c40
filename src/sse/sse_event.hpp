#pragma once

#include <optional>
#include <string>

namespace tessary::sse {

// One dispatched server-sent event. A field is absent when no line of the event set it.
struct SseEvent {
  std::optional<std::string> id;
  std::optional<std::string> event;
  // The data lines joined with "\n".
  std::optional<std::string> data;

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

}  // namespace tessary::sse
