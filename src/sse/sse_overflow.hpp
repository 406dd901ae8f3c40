#pragma once

#include <cstddef>
#include <string>

namespace tessary::sse {

// The receive buffer holds more than the limit without a complete event.
struct SseOverflow {
  std::size_t pending = 0;

  // "sse buffer overflow: {pending} bytes with no complete event".
  std::string to_string() const;

  friend bool operator==(const SseOverflow&, const SseOverflow&) = default;
};

}  // namespace tessary::sse
