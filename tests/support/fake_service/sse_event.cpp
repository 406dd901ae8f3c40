/*
 * Formats one server-sent event as text, leaving out the optional fields that were not given.
 */
#include "support/fake_service/sse_event.hpp"

namespace tessary::test {

std::string sse_event(std::string_view data, std::string_view event, std::string_view id,
                      std::optional<int> retry_ms) {
  std::string out;
  if (!event.empty()) out.append("event: ").append(event).append("\n");
  if (!id.empty()) out.append("id: ").append(id).append("\n");
  if (retry_ms) out.append("retry: ").append(std::to_string(*retry_ms)).append("\n");
  std::size_t start = 0;
  while (true) {
    const std::size_t end = data.find('\n', start);
    // On the last line `end` is npos, so the count reaches past the text and substr takes the
    // rest: "a\nb" gives "data: a" and "data: b", and empty `data` still gives one "data: " line.
    out.append("data: ").append(data.substr(start, end - start)).append("\n");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out.append("\n");
  return out;
}

}  // namespace tessary::test
