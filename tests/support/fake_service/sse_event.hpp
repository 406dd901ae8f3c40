#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::test {

// One server-sent event as it goes on the wire: optional "event:", "id:" and "retry:" lines,
// one "data:" line per line of `data`, and the blank line that ends the event.
std::string sse_event(std::string_view data, std::string_view event = {}, std::string_view id = {},
                      std::optional<int> retry_ms = std::nullopt);

}  // namespace tessary::test
