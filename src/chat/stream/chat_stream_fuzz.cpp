// libFuzzer target: the first byte chooses the event id and the starting cursor, the rest (made
// valid UTF-8, as the SSE reader delivers it) is one event's data. Both routes of the chat
// stream reader must agree on it; see route_check.hpp.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/text/utf8.hpp"
#include "chat/stream/route_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace tessary;
  static chat::testgen::RouteChecker checker;
  if (size == 0) return 0;
  const std::uint8_t flags = bytes[0];
  sse::SseEvent event;
  if ((flags & 1) != 0) event.id = "7";
  event.data =
      text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes + 1), size - 1));
  chat::ChatStreamCursor start;
  if ((flags & 2) != 0) start.last_request_id = "old";
  if ((flags & 4) != 0) start.last_event_id = "6";
  if (auto mismatch = checker.check(event, start)) {
    std::fprintf(stderr, "%s\n", mismatch->c_str());
    std::abort();
  }
  return 0;
}
