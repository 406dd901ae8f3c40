/*
 * Words the overflow error as a message carrying its count of pending bytes.
 */
#include "sse/sse_overflow.hpp"

#include <fmt/format.h>

namespace tessary::sse {

std::string SseOverflow::to_string() const {
  return fmt::format("sse buffer overflow: {} bytes with no complete event", pending);
}

}  // namespace tessary::sse
