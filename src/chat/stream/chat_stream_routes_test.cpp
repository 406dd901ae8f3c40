/*
 * Checks that the direct route and the tree route read the same events with the same results. Two
 * tests hand random envelopes to a RouteChecker one at a time, stop at the first mismatch it
 * reports, and then demand minimum counts from its stats. A third cuts one long byte stream into
 * chunks, runs it through the whole reader once per route and compares the two transcripts line by
 * line. The last pins the limits within which the direct route may be tried. The random tests use
 * fixed seeds.
 */
#include "chat/stream/chat_stream_routes.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/stream/chat_frame_json.hpp"
#include "chat/stream/frame_generator.hpp"
#include "chat/stream/route_check.hpp"
#include "sse/sse_buffer.hpp"

namespace tessary::chat {
namespace {

using detail::ChatStreamRoute;

// Leaves each field unset about half the time, so the routes also start from empty and half-filled
// cursors. The number of draws varies with the outcome, so a change here shifts all the random
// input that follows it in a test.
ChatStreamCursor random_cursor(testgen::Rng& rng) {
  ChatStreamCursor cursor;
  if (rng() % 2 == 0) cursor.last_request_id = "r" + std::to_string(rng() % 10);
  if (rng() % 2 == 0) cursor.last_event_id = std::to_string(rng() % 10);
  return cursor;
}

TEST(ChatStreamRoutes, DirectAndTreeRoutesAgreeOnGeneratedEnvelopes) {
  testgen::Rng rng(4242);
  testgen::RouteChecker checker;
  for (int i = 0; i < 20000; ++i) {
    sse::SseEvent event;
    if (rng() % 3 != 0) event.id = std::to_string(i);
    event.data = testgen::random_envelope(rng);
    // A new cursor for each event keeps the events independent: nothing carried over from an
    // earlier one can cause or hide a mismatch.
    const std::optional<std::string> mismatch = checker.check(event, random_cursor(rng));
    ASSERT_EQ(mismatch, std::nullopt) << "event " << i;
  }
  // The generator must keep both routes busy, or the comparison proves little.
  const testgen::RouteStats& stats = checker.stats();
  const std::string summary =
      "direct frames " + std::to_string(stats.direct_frames) + ", direct skips " +
      std::to_string(stats.direct_skips) + ", gave up " + std::to_string(stats.gave_up) +
      ", plain tokens " + std::to_string(stats.plain_tokens) + ", not tried " +
      std::to_string(stats.ineligible) + ", errors " + std::to_string(stats.errors);
  // Must stand before the expectations, since the trace is added only to failures raised after it
  // in this scope.
  SCOPED_TRACE(summary);
  RecordProperty("route_stats", summary);
  // Over 20000 events these limits mean more than 4000 direct frames, 400 direct skips and 2000
  // give-ups, with errors between 2000 and 10000.
  EXPECT_GT(stats.direct_frames, stats.events / 5);
  EXPECT_GT(stats.direct_skips, stats.events / 50);
  EXPECT_GT(stats.gave_up, stats.events / 10);
  EXPECT_GT(stats.errors, stats.events / 10);
  EXPECT_LT(stats.errors, stats.events / 2);
}

// Token events take the plain token route; the ones that must not are left to the others, and
// every route says the same.
TEST(ChatStreamRoutes, PlainTokenRouteAgreesOnGeneratedTokenEnvelopes) {
  testgen::Rng rng(99);
  testgen::RouteChecker checker;
  std::size_t arranged = 0;
  for (int i = 0; i < 20000; ++i) {
    sse::SseEvent event;
    if (rng() % 3 != 0) event.id = std::to_string(i);
    event.data = testgen::random_token_envelope(rng);
    // Adds 1 when the envelope opens with exactly these bytes, with no white space and with "text"
    // as the first payload member.
    arranged += event.data->starts_with(R"({"kind":"token","data":{"payload":{"text":)");
    const std::optional<std::string> mismatch = checker.check(event, random_cursor(rng));
    ASSERT_EQ(mismatch, std::nullopt) << "event " << i;
  }
  const testgen::RouteStats& stats = checker.stats();
  RecordProperty("plain_tokens", std::to_string(stats.plain_tokens) + " of " +
                                     std::to_string(stats.events) + ", errors " +
                                     std::to_string(stats.errors) + ", arranged " +
                                     std::to_string(arranged));
  EXPECT_GT(stats.plain_tokens, stats.events / 2);
  EXPECT_GT(arranged, stats.events / 10);
  // Together with the first limit this keeps plain tokens between one half and nine tenths of the
  // events, so token envelopes that the plain route does not take are compared too.
  EXPECT_GT(stats.events - stats.plain_tokens, stats.events / 10);
  EXPECT_GT(stats.errors, 0u);
}

// The same comparison through whole buffers: every call's result, the cursor after it and the
// consumption of skipped events.
TEST(ChatStreamRoutes, WholeBuffersGiveTheSameSequence) {
  testgen::Rng rng(7);
  std::string bytes;
  for (int i = 0; i < 3000; ++i) {
    if (rng() % 4 != 0) bytes += "id: " + std::to_string(i) + "\n";
    if (rng() % 20 == 0) bytes += "event: hb\n";
    const std::string data = testgen::random_envelope(rng);
    std::size_t start = 0;
    // A data field ends at its line's end, so data holding newlines is written as several fields:
    // "a\nb" becomes "data: a" and "data: b", which the SSE format joins with a newline again. On
    // the last piece `end` is npos and substr() cuts the oversized length to what is left.
    for (;;) {
      const std::size_t end = data.find('\n', start);
      bytes += "data: " + data.substr(start, end - start) + "\n";
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // The blank line is what completes the event.
    bytes += "\n";
  }
  testgen::RouteChecker checker;  // turns the Debug lines on, as in production with logging on
  // Starts each route on its own buffer and cursor, so the two runs share nothing but the input
  // bytes.
  const auto transcript = [&](ChatStreamRoute route) {
    sse::SseBuffer buffer = sse::sse_buffer_new();
    ChatStreamCursor cursor;
    std::vector<std::string> out;
    // Chunks of odd sizes, as they come off the network.
    std::size_t at = 0;
    while (at < bytes.size()) {
      // Lengths run from 1 to 997 and depend on the position alone, so both routes get the same
      // cuts: 1, 2, 4, 8 and so on up to 512, then 27 at position 1023.
      const std::size_t len = std::min<std::size_t>(bytes.size() - at, 1 + at % 997);
      sse::sse_buffer_extend(buffer, std::string_view(bytes).substr(at, len));
      at += len;
      // Drains what the buffer can give before more bytes arrive. An error is recorded and the
      // loop goes on, so it ends only because a failed event is not returned again.
      for (;;) {
        ChatStreamNext next = detail::chat_stream_next_frame(buffer, cursor, route);
        // Built after the call, so it shows the cursor as that call left it, with "-" for an unset
        // field.
        std::string line =
            cursor.last_request_id.value_or("-") + " " + cursor.last_event_id.value_or("-") + " ";
        if (!next) {
          line += "error: " + next.error().to_string();
        } else if (*next) {
          chat_frame_to_json(**next, line);
        } else {
          break;
        }
        out.push_back(std::move(line));
      }
    }
    return out;
  };
  const std::vector<std::string> direct = transcript(ChatStreamRoute::kDirectFirst);
  const std::vector<std::string> tree = transcript(ChatStreamRoute::kTreeOnly);
  // Keeps two empty or very short transcripts from passing as equal.
  EXPECT_GT(direct.size(), 1000u);
  ASSERT_EQ(direct.size(), tree.size());
  for (std::size_t i = 0; i < direct.size(); ++i) ASSERT_EQ(direct[i], tree[i]) << i;
}

TEST(ChatStreamRoutes, EligibilityOfTheDirectRoute) {
  EXPECT_TRUE(detail::direct_route_eligible(R"({"kind":"token"})"));
  EXPECT_FALSE(detail::direct_route_eligible(R"([{"kind":"token"}])"));
  EXPECT_FALSE(detail::direct_route_eligible(""));
  EXPECT_FALSE(detail::direct_route_eligible(R"({"t":"\uD83D\uDE00"})"));
  EXPECT_FALSE(detail::direct_route_eligible(R"({"t":"\udc00"})"));
  EXPECT_TRUE(detail::direct_route_eligible(R"({"t":"\u00e9 uD"})"));
  EXPECT_TRUE(detail::direct_route_eligible("{" + std::string(98, '[')));
  // The opening "{" counts as well: 1 + 99 reaches 100, while the line above stays at 99.
  EXPECT_FALSE(detail::direct_route_eligible("{" + std::string(99, '[')));
  // Bytes inside a string count like any others, since the limit is on bytes and not on nesting.
  EXPECT_FALSE(detail::direct_route_eligible("{\"s\":\"" + std::string(99, '{') + "\"}"));
  // Counts beyond what one byte holds, and texts longer than one run of counting lanes.
  EXPECT_FALSE(detail::direct_route_eligible("{" + std::string(300, '[')));
  // 512 openings would wrap to 0 in a single byte, and the 301 of the line above to 45, both
  // wrongly under the limit.
  EXPECT_FALSE(detail::direct_route_eligible("{" + std::string(511, '{')));
  // Puts 61 spaces before each further "[", so spread(99) holds 99 openings in 6077 bytes and the
  // count has to add up across a long text.
  const auto spread = [](std::size_t openings) {
    std::string text = "{";
    for (std::size_t i = 1; i < openings; ++i) text.append(61, ' ').push_back('[');
    return text;
  };
  EXPECT_TRUE(detail::direct_route_eligible(spread(99)));
  EXPECT_FALSE(detail::direct_route_eligible(spread(100)));
}

}  // namespace
}  // namespace tessary::chat
