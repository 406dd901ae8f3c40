/*
 * Feeds byte streams to an SseBuffer, whole or cut into chunks, and compares the events taken out
 * with expected ones. Most tests go through drain, which takes events until the buffer asks for
 * more bytes. The expected events come from literal cases, from a generator that writes a stream
 * together with its events, or from reference_events, a plain second implementation. Other tests
 * watch the scan position, the capacity and the high-water mark to pin down how storage is reused,
 * grown and cut down.
 */
#include "sse/sse_buffer.hpp"

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "sse/text_lines.hpp"

namespace tessary::sse {

// Lets failures show the fields instead of raw bytes.
void PrintTo(const SseEvent& event, std::ostream* os) {
  // An absent field prints as a bare word and an empty one as a quoted empty string, because the
  // two are different results in the cases below.
  const auto field = [os](const char* name, const std::optional<std::string>& value) {
    *os << name << '=';
    if (value) {
      *os << testing::PrintToString(*value);
    } else {
      *os << "absent";
    }
  };
  *os << '{';
  field("id", event.id);
  *os << ' ';
  field("event", event.event);
  *os << ' ';
  field("data", event.data);
  *os << '}';
}

namespace {

using namespace std::string_literals;

constexpr std::size_t kMiB = 1024 * 1024;

// nullopt means that the field never appeared in the event. It does not compare equal to an empty
// string, which is what a line such as "id:" gives.
SseEvent event_of(std::optional<std::string> id, std::optional<std::string> event,
                  std::optional<std::string> data) {
  return SseEvent{std::move(id), std::move(event), std::move(data)};
}

SseEvent data_event(std::string data) { return event_of(std::nullopt, std::nullopt, data); }

// Takes out every complete event; fails the test on overflow.
std::vector<SseEvent> drain(SseBuffer& buf) {
  std::vector<SseEvent> events;
  for (;;) {
    SseNext next = sse_event_next(buf);
    if (!next) {
      ADD_FAILURE() << next.error().to_string();
      return events;
    }
    // The outer level of the result reports overflow, the inner one whether an event came out. An
    // empty inner value ends the loop with any unfinished bytes still in the buffer.
    if (!*next) return events;
    events.push_back(std::move(**next));
  }
}

std::vector<SseEvent> events_of(std::string_view bytes) {
  SseBuffer buf = sse_buffer_new();
  sse_buffer_extend(buf, bytes);
  return drain(buf);
}

// True only when there is neither an overflow nor an event. The call is a real attempt to take
// one, so a complete event in the buffer would be consumed and lost.
bool needs_more(SseBuffer& buf) {
  const SseNext next = sse_event_next(buf);
  return next.has_value() && !next->has_value();
}

struct FieldCase {
  const char* name;
  std::string input;
  SseEvent expected;
};

TEST(SseEventNext, ReadsFieldsOfOneEvent) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  // Only one space after "data:" is dropped, while ids and event names are trimmed on both sides.
  // Just one CR before a line feed belongs to the line end, so "x\r\r\n" keeps a CR. In
  // "a\n\rdata: b" the second line starts with the CR and is therefore no data line. FF FE gives
  // two replacement characters, but the cut-off sequence E2 82 gives a single one.
  const FieldCase cases[] = {
      {"data with space", "data: x\n\n", data_event("x")},
      {"data without space", "data:x\n\n", data_event("x")},
      {"data with two spaces keeps one", "data:  x\n\n", data_event(" x")},
      {"data keeps trailing spaces", "data: x  \n\n", data_event("x  ")},
      {"empty data line", "data:\n\n", data_event("")},
      {"multi-line data, LF", "data: a\ndata: b\n\n", data_event("a\nb")},
      {"multi-line data, CRLF", "data: a\r\ndata: b\r\n\r\n", data_event("a\nb")},
      {"CRLF lines, LF LF end", "data: a\r\ndata: b\r\n\n", data_event("a\nb")},
      {"LF lines, LF CRLF end", "data: a\ndata: b\n\r\n", data_event("a\nb")},
      {"comment between data lines", "data: a\n: note\ndata: b\n\n", data_event("a\nb")},
      {"trimmed id and event", "id:  7 \nevent:\t ping  \ndata:  v \n\n",
       event_of("7", "ping", " v ")},
      {"unicode white space trimmed", "id:\u3000x\u00A0\nevent:\u2028t\u205F\n\n",
       event_of("x", "t", std::nullopt)},
      {"inner space stays", "event: a b\n\n", event_of(std::nullopt, "a b", std::nullopt)},
      {"empty id is present", "id:\n\n", event_of("", std::nullopt, std::nullopt)},
      {"empty event is present", "event:\n\n", event_of(std::nullopt, "", std::nullopt)},
      {"later id replaces", "id: 1\nid: 2\n\n", event_of("2", std::nullopt, std::nullopt)},
      {"comment only", ": keep-alive\n\n", SseEvent{}},
      {"retry ignored", "retry: 1000\n\n", SseEvent{}},
      {"unknown field ignored", "name: x\n\n", SseEvent{}},
      {"data without colon", "data\n\n", SseEvent{}},
      {"field names are case-sensitive", "ID: 1\nData: x\nEVENT: e\n\n", SseEvent{}},
      {"space before colon", "data : x\n\n", SseEvent{}},
      {"short line", "id\n\n", SseEvent{}},
      {"BOM makes the line unknown",
       "\xEF\xBB\xBF"
       "data: x\n\n",
       SseEvent{}},
      {"NUL inside id", "id: a\0b\n\n"s, event_of("a\0b"s, std::nullopt, std::nullopt)},
      {"FF FE in data", "data: \xFF\xFE\n\n", data_event(kReplacement + kReplacement)},
      {"truncated sequence", "data: \xE2\x82!\n\n", data_event(kReplacement + "!")},
      {"lone CR stays", "data: a\rb\n\n", data_event("a\rb")},
      {"CR before LF CR LF stays", "data: x\r\r\n\r\n", data_event("x\r")},
      {"LF CR then other byte passed over", "data: a\n\rdata: b\n\n", data_event("a")},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    SseBuffer buf = sse_buffer_new();
    sse_buffer_extend(buf, c.input);
    const SseNext next = sse_event_next(buf);
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(next->has_value());
    EXPECT_EQ(**next, c.expected);
    // The terminator is consumed with the event, so nothing is left behind.
    EXPECT_EQ(buf.size(), 0u);
    EXPECT_TRUE(needs_more(buf));
  }
}

// Ids and event names are copied by widths that change at 4, 8 and 16 bytes; every length keeps
// exactly its bytes, the ones beyond it in the buffer left out.
TEST(SseEventNext, IdsAndEventNamesOfEveryShortLengthKeepTheirBytes) {
  // Length 0 is part of the range: the fields are then present and empty. Lengths from 16 up take
  // the plain memcpy path.
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string value;
    // Neighbouring letters differ, so a byte copied from the wrong offset changes the value.
    for (std::size_t i = 0; i < n; ++i) value.push_back(static_cast<char>('a' + i % 26));
    const std::string input =
        "id: " + value + "\nevent: " + value + "\ndata: tail-bytes-beyond\n\n";
    EXPECT_EQ(events_of(input), std::vector{event_of(value, value, "tail-bytes-beyond")})
        << "length " << n;
  }
}

TEST(SseEventNext, TwoEventsInOneChunkComeOutOneByOne) {
  SseBuffer buf = sse_buffer_new();
  // The first event ends in LF LF and the second in LF CR LF, so the read offset has to advance by
  // the right terminator length each time for the next event to start cleanly. The third has no
  // end and must stay in the buffer unchanged.
  sse_buffer_extend(buf, "id: 1\ndata: a\n\nid: 2\r\ndata: b\r\n\r\ndata: c");
  SseNext first = sse_event_next(buf);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, event_of("1", std::nullopt, "a"));
  SseNext second = sse_event_next(buf);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, event_of("2", std::nullopt, "b"));
  EXPECT_TRUE(needs_more(buf));
  EXPECT_EQ(buf.bytes(), "data: c");
}

TEST(SseEventNext, BlankLinesAfterAnEventGiveAnEmptyEvent) {
  // The first two line feeds end the event. The other two form a terminator at offset 0 of what
  // remains, which is an event without any text.
  EXPECT_EQ(events_of("data: a\n\n\n\n"), (std::vector{data_event("a"), SseEvent{}}));
}

TEST(SseEventNext, TerminatorSplitAcrossChunks) {
  struct SplitCase {
    const char* name;
    std::string first;
    std::size_t scan_after_first;
    std::string second;
    std::vector<SseEvent> expected;
  };
  // In "data: a\n" the line feed is at offset 7 and the byte after it decides whether the event
  // ends, so the scan position stays at 7. It also stays there after "\n\r", which could still
  // become LF CR LF. Once the next byte rules out a terminator, as in "\nd", the search goes on to
  // the end at 9.
  const SplitCase cases[] = {
      {"no LF yet scans to the end", "data: abc", 9, "\n\n", {data_event("abc")}},
      {"LF at the end waits", "data: a\n", 7, "\n", {data_event("a")}},
      {"LF CR at the end waits", "data: a\n\r", 7, "\n", {data_event("a")}},
      {"LF CR then other byte", "data: a\n\r", 7, "X\n\n", {data_event("a")}},
      {"LF then other byte moves on", "data: a\nd", 9, "ata: b\n\n", {data_event("a\nb")}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    SseBuffer buf = sse_buffer_new();
    sse_buffer_extend(buf, c.first);
    EXPECT_TRUE(needs_more(buf));
    EXPECT_EQ(buf.scan_position(), c.scan_after_first);
    // An empty chunk makes the search run again from the same position. A line feed it stopped at
    // must not be recorded twice, or the event's lines would be cut wrongly.
    sse_buffer_extend(buf, "");
    EXPECT_TRUE(needs_more(buf));
    sse_buffer_extend(buf, c.second);
    EXPECT_EQ(drain(buf), c.expected);
    EXPECT_EQ(buf.scan_position(), buf.size());
  }
}

// Without a line feed there can be no terminator. Exactly kSseMaxPending bytes still count as
// waiting for more; the limit is passed by the one extra byte, which gives 67108864 + 1 = 67108865
// in the message.
TEST(SseEventNext, CrOnlyInputNeverCompletesAndOverflowsPastTheLimit) {
  SseBuffer buf = sse_buffer_new();
  const std::string chunk(kMiB, '\r');
  for (std::size_t fed = 0; fed < kSseMaxPending; fed += chunk.size()) {
    sse_buffer_extend(buf, chunk);
    ASSERT_TRUE(needs_more(buf)) << "after " << fed + chunk.size() << " bytes";
  }
  sse_buffer_extend(buf, "\r");
  const SseNext next = sse_event_next(buf);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().pending, kSseMaxPending + 1);
  EXPECT_EQ(next.error().to_string(), "sse buffer overflow: 67108865 bytes with no complete event");
}

// The terminator is looked for before the size is compared with the limit, so a buffer above the
// limit still gives its event when the end has arrived.
TEST(SseEventNext, EventCompletedByAChunkCrossingTheLimitIsReturned) {
  SseBuffer buf = sse_buffer_new();
  sse_buffer_extend(buf, "data: ");
  std::size_t payload = 0;
  const std::string chunk(kMiB, 'x');
  while (buf.size() + chunk.size() < kSseMaxPending) {
    sse_buffer_extend(buf, chunk);
    payload += chunk.size();
  }
  // Fills the buffer to exactly the limit. The loop stops at 63 MiB plus the 6 bytes of "data: ",
  // so this last piece is 6 bytes short of 1 MiB.
  const std::string last(kSseMaxPending - buf.size(), 'x');
  sse_buffer_extend(buf, last);
  payload += last.size();
  ASSERT_TRUE(needs_more(buf));

  sse_buffer_extend(buf, "\n\ndata: tail");
  ASSERT_GT(buf.size(), kSseMaxPending);
  SseNext next = sse_event_next(buf);
  ASSERT_TRUE(next.has_value() && next->has_value());
  const std::optional<std::string>& data = (*next)->data;
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(data->size(), payload);
  EXPECT_TRUE(std::all_of(data->begin(), data->end(), [](char c) { return c == 'x'; }));
  EXPECT_TRUE(needs_more(buf));
  EXPECT_EQ(buf.bytes(), "data: tail");
}

TEST(SseBuffer, StartsEmptyWithItsInitialCapacity) {
  const SseBuffer buf = sse_buffer_new();
  EXPECT_EQ(buf.size(), 0u);
  EXPECT_EQ(buf.capacity(), kSseInitialCapacity);
  EXPECT_EQ(buf.scan_position(), 0u);
  EXPECT_EQ(buf.high_water(), 0u);
}

TEST(SseBuffer, MovingKeepsThePendingEventAndEmptiesTheSource) {
  SseBuffer first = sse_buffer_new();
  sse_buffer_extend(first, "id: 1\ndata: a\n");
  // This search passes the line feed at offset 5 and stops at the one at 13. The move has to carry
  // both the scan position and the recorded line feed: without the latter, the id would run on
  // into the data line.
  EXPECT_TRUE(needs_more(first));
  SseBuffer second = std::move(first);
  EXPECT_EQ(first.size(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  sse_buffer_extend(second, "\n");
  EXPECT_EQ(drain(second), std::vector{event_of("1", std::nullopt, "a")});

  // Assigning to the moved-from buffer makes it usable again. The second half of the test covers
  // move assignment, where the first half covered move construction.
  first = sse_buffer_new();
  sse_buffer_extend(first, "data: b\n");
  second = std::move(first);
  sse_buffer_extend(second, "\n");
  EXPECT_EQ(drain(second), std::vector{data_event("b")});
}

TEST(SseBuffer, ShrinksAfterALargeEventOnceLittleRemains) {
  SseBuffer buf = sse_buffer_new();
  const std::string big = "data: " + std::string(2 * kMiB, 'y') + "\n\n";
  // With its 6-byte field name the leftover is exactly kSseShrinkRemaining long, the largest
  // remainder for which storage is still cut down.
  const std::string leftover = "data: " + std::string(kSseShrinkRemaining - 6, 'z');
  sse_buffer_extend(buf, big + leftover);
  EXPECT_EQ(buf.high_water(), big.size() + leftover.size());

  SseNext next = sse_event_next(buf);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ((*next)->data->size(), 2 * kMiB);
  EXPECT_LE(buf.capacity(), kSseShrinkRemaining);
  EXPECT_EQ(buf.bytes(), leftover);
  // The mark restarts at the remainder. If it kept the old peak, each later event would copy the
  // storage again.
  EXPECT_EQ(buf.high_water(), leftover.size());

  // The unfinished event was moved to new storage with the read offset back at 0, and it must
  // still complete there.
  sse_buffer_extend(buf, "\n\n");
  EXPECT_EQ(drain(buf), std::vector{data_event(std::string(kSseShrinkRemaining - 6, 'z'))});
}

TEST(SseBuffer, KeepsLargeStorageWhileMuchRemains) {
  SseBuffer buf = sse_buffer_new();
  const std::string big = "data: " + std::string(2 * kMiB, 'y') + "\n\n";
  sse_buffer_extend(buf, big + big + "data: rest");
  SseNext first = sse_event_next(buf);
  ASSERT_TRUE(first && *first);
  EXPECT_GE(buf.capacity(), 2 * big.size());
  // One large event and the 10 bytes of "data: rest" remain, which is more than
  // kSseShrinkRemaining, so the storage is kept. The high-water mark is kept too, and that is why
  // taking the second event cuts it down.
  EXPECT_EQ(buf.size(), big.size() + 10);

  SseNext second = sse_event_next(buf);
  ASSERT_TRUE(second && *second);
  EXPECT_LE(buf.capacity(), kSseShrinkRemaining);
  EXPECT_EQ(buf.bytes(), "data: rest");
}

// An event here is at most 25 bytes, so what a drain leaves behind is shorter than that. The dead
// prefix is then large enough to be reused whenever a chunk of 700 bytes no longer fits, and the
// initial 8 KiB last for the whole stream.
TEST(SseBuffer, StreamingSmallEventsDoesNotGrowStorage) {
  SseBuffer buf = sse_buffer_new();
  std::string stream;
  for (int i = 0; i < 20000; ++i) stream += "id: " + std::to_string(i) + "\ndata: payload\n\n";
  std::size_t taken = 0;
  for (std::size_t at = 0; at < stream.size(); at += 700) {
    sse_buffer_extend(buf, std::string_view(stream).substr(at, 700));
    taken += drain(buf).size();
  }
  EXPECT_EQ(taken, 20000u);
  EXPECT_EQ(buf.capacity(), kSseInitialCapacity);
}

// Chunks larger than the initial storage, each leaving an unfinished event a little longer than
// the one before: the storage grows by doubling, not by those few bytes each time.
TEST(SseBuffer, LongerLeftoversDoNotRegrowStorageChunkByChunk) {
  SseBuffer buf = sse_buffer_new();
  std::vector<std::size_t> capacities{buf.capacity()};
  constexpr std::size_t kChunk = 2 * kSseInitialCapacity;
  for (std::size_t leftover = 10; leftover < 300; leftover += 10) {
    // Ends the previous chunk's unfinished event, then one whole event, then an unfinished one.
    const std::string whole = "\n\ndata: " + std::string(kChunk - leftover - 10, 'x') + "\n\n";
    sse_buffer_extend(buf, whole + std::string(leftover, 'y'));
    drain(buf);
    if (buf.capacity() != capacities.back()) capacities.push_back(buf.capacity());
  }
  // The three sizes are the initial 8 KiB, 16 KiB for the first chunk, and 32 KiB when the next
  // chunk meets 10 bytes left over. After that, moving the live bytes to the front makes enough
  // room.
  EXPECT_LE(capacities.size(), 3u) << "capacity changed " << capacities.size() - 1 << " times";
}

// A deterministic stream of varied events and the events it must produce.
struct Recorded {
  std::string bytes;
  std::vector<SseEvent> events;
};

Recorded record_stream(std::size_t count, std::uint64_t seed) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  struct Payload {
    std::string raw;
    std::string expected;
  };
  // No payload holds a line feed, so each one stays a single data line. The lone CR in "a\rb" is
  // ordinary data. C0 AF gives two replacement characters because C0 cannot start a sequence and
  // AF cannot stand alone.
  const std::vector<Payload> payloads = {
      {R"({"kind":"token","n":1})", R"({"kind":"token","n":1})"},
      {"h\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93 \xF0\x9F\x8E\x89",
       "h\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93 \xF0\x9F\x8E\x89"},
      {"bad\xFF", "bad" + kReplacement},
      {"\xE2\x82!", kReplacement + "!"},
      {"\xC0\xAF", kReplacement + kReplacement},
      {" indented", " indented"},
      {"a\rb", "a\rb"},
      {"", ""},
      {"trailing  ", "trailing  "},
  };
  const std::vector<std::pair<std::string, std::string>> types = {
      {"token", "token"},
      {" status", "status"},
      {"  done\xE3\x80\x80", "done"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"}};

  std::mt19937_64 rng(seed);
  // A plain remainder gives the same picks with every standard library, since the engine's output
  // is fixed by the standard while that of the distributions is not.
  const auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  Recorded out;
  for (std::size_t i = 0; i < count; ++i) {
    // One line ending serves the whole event, but the blank line that closes it is chosen
    // separately, so LF lines with a CRLF end and the reverse both occur.
    const std::string eol = pick(2) ? "\r\n" : "\n";
    std::string raw;
    SseEvent expected;
    const auto line = [&](const std::string& text) { raw += text + eol; };
    if (pick(10) != 0) {
      if (pick(3) != 0) {
        const std::string id = std::to_string(i);
        expected.id = id;
        switch (pick(4)) {
          case 0:
            line("id:" + id);
            break;
          case 1:
            line("id: \t" + id + "  ");
            break;
          case 2:
            line("id:\xE3\x80\x80" + id);
            break;
          default:
            // The s suffix keeps the embedded NUL, where a plain C string would end. NUL is not
            // white space, so it and the x after it stay in the id.
            line("id: " + id + "\0x"s);
            expected.id = id + "\0x"s;
            break;
        }
      }
      if (pick(2) != 0) {
        const auto& [type_raw, type_expected] = types[pick(types.size())];
        line("event:" + type_raw);
        expected.event = type_expected;
      }
      if (pick(5) == 0) line("retry: 3000");
      // Zero is possible and leaves the expected data absent instead of empty.
      const std::size_t data_lines = pick(4);
      for (std::size_t j = 0; j < data_lines; ++j) {
        if (pick(6) == 0) line(": comment " + std::to_string(j));
        const Payload& payload = payloads[pick(payloads.size())];
        const bool spaced = pick(3) != 0;
        line((spaced ? "data: " : "data:") + payload.raw);
        std::string value = payload.expected;
        // When no space follows the colon, the payload's own first space is the one that gets
        // dropped: "data:" with " indented" gives "indented".
        if (!spaced && value.starts_with(' ')) value.erase(0, 1);
        // Tests for presence, not for emptiness: two empty data lines give "\n", since the second
        // one still adds its separator.
        expected.data = expected.data ? *expected.data + "\n" + value : value;
      }
    }
    // A blank line alone does not end an event, so an event that drew no fields needs some line
    // before it. Otherwise the empty event recorded below would not match the stream.
    if (raw.empty()) line(": keep-alive");
    raw += pick(2) ? "\r\n" : "\n";
    out.bytes += raw;
    out.events.push_back(std::move(expected));
  }
  return out;
}

// Feeds `bytes` cut at `cuts` (ascending offsets) and collects the events.
std::vector<SseEvent> events_split_at(std::string_view bytes,
                                      const std::vector<std::size_t>& cuts) {
  SseBuffer buf = sse_buffer_new();
  std::vector<SseEvent> events;
  std::size_t from = 0;
  // Drains after every chunk, so an event is taken by the first chunk that completes it and only
  // an unfinished one is carried over. Two equal cuts feed an empty chunk.
  const auto feed = [&](std::size_t to) {
    sse_buffer_extend(buf, bytes.substr(from, to - from));
    from = to;
    for (SseEvent& event : drain(buf)) events.push_back(std::move(event));
  };
  for (const std::size_t cut : cuts) feed(cut);
  feed(bytes.size());
  return events;
}

std::vector<std::size_t> cuts_every(std::size_t size, std::size_t step) {
  std::vector<std::size_t> cuts;
  // The end itself is no cut, because events_split_at feeds the rest on its own. Size 10 with step
  // 4 gives cuts at 4 and 8 and a last chunk of 2 bytes.
  for (std::size_t at = step; at < size; at += step) cuts.push_back(at);
  return cuts;
}

class ChunkSplit : public testing::Test {
 protected:
  static const Recorded& recorded() {
    // Built on first use and then shared by the fixture's tests, which read the same stream many
    // times.
    static const Recorded stream = record_stream(1000, 20240611);
    return stream;
  }
};

TEST_F(ChunkSplit, OneChunkGivesTheRecordedEvents) {
  EXPECT_EQ(events_of(recorded().bytes), recorded().events);
}

// Size 1 parts every terminator between its bytes, so the search has to wait at a line feed and
// resume there each time.
TEST_F(ChunkSplit, EveryChunkSizeUpTo300) {
  for (std::size_t size = 1; size <= 300; ++size) {
    ASSERT_EQ(events_split_at(recorded().bytes, cuts_every(recorded().bytes.size(), size)),
              recorded().events)
        << "chunk size " << size;
  }
}

TEST_F(ChunkSplit, PrimeChunkSizesUpTo4096) {
  for (std::size_t size = 2; size <= 4096; ++size) {
    bool prime = true;
    for (std::size_t d = 2; d * d <= size && prime; ++d) prime = size % d != 0;
    if (!prime) continue;
    ASSERT_EQ(events_split_at(recorded().bytes, cuts_every(recorded().bytes.size(), size)),
              recorded().events)
        << "chunk size " << size;
  }
}

TEST_F(ChunkSplit, SeededRandomCuts) {
  const std::size_t size = recorded().bytes.size();
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::size_t> cuts(300);
    for (std::size_t& cut : cuts) cut = rng() % size;
    // The offsets must ascend: with a smaller one after a larger one, the unsigned length in feed
    // would wrap around and take the whole rest of the stream.
    std::sort(cuts.begin(), cuts.end());
    ASSERT_EQ(events_split_at(recorded().bytes, cuts), recorded().events) << "seed " << seed;
  }
}

// The steps of taking events out, written plainly over a whole stream: find each terminator,
// convert the event's text lossily, split it into lines, read the fields.
std::vector<SseEvent> reference_events(std::string_view stream) {
  std::vector<SseEvent> events;
  std::size_t start = 0;
  for (std::size_t p = 0; p < stream.size(); ++p) {
    if (stream[p] != '\n' || p + 1 >= stream.size()) continue;
    std::size_t term = 0;
    if (stream[p + 1] == '\n') {
      term = 2;
    } else if (stream[p + 1] == '\r' && p + 2 < stream.size() && stream[p + 2] == '\n') {
      term = 3;
    } else {
      continue;
    }
    // A CR just before the terminator belongs to the last line's end. Comparing with start covers
    // an event without text, where no byte comes before the terminator.
    const std::size_t end = (p > start && stream[p - 1] == '\r') ? p - 1 : p;
    // Converts the whole event before splitting it, whereas the buffer converts only the values it
    // keeps. Equal results show that the order makes no difference.
    const std::string text = text::utf8_lossy(stream.substr(start, end - start));
    SseEvent event;
    std::vector<std::string> data;
    for (const std::string_view line : lines(text)) {
      if (line.size() < 3 || line[0] == ':') continue;
      if (line.starts_with("id:")) {
        event.id = std::string(text::trim_white_space(line.substr(3)));
      } else if (line.size() >= 6 && line.starts_with("event:")) {
        event.event = std::string(text::trim_white_space(line.substr(6)));
      } else if (line.size() >= 5 && line.starts_with("data:")) {
        std::string_view rest = line.substr(5);
        if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
        data.emplace_back(rest);
      }
    }
    // With no data line the field stays absent. One empty data line makes it present and empty.
    if (!data.empty()) {
      std::string joined = data[0];
      for (std::size_t i = 1; i < data.size(); ++i) joined += "\n" + data[i];
      event.data = std::move(joined);
    }
    events.push_back(std::move(event));
    start = p + term;
    // The loop's increment brings p to start. A two-byte terminator at 7 sets start to 9 and p to
    // 8, and the next pass looks at 9.
    p = start - 1;
  }
  return events;
}

// Bytes from pieces that hit the edges: field names, white space of every width, invalid and
// truncated sequences, lone CRs and LFs, NUL.
std::string byte_soup(std::mt19937_64& rng, std::size_t pieces) {
  // Pieces also combine: a CR before an LF becomes a CRLF, and E2 82 followed by 80 becomes a
  // valid character. The NUL is built by count because a literal would end at it.
  static const std::string kPieces[] = {"id:",
                                        "id: ",
                                        "event:",
                                        "event: ",
                                        "data:",
                                        "data: ",
                                        "data:  ",
                                        ":",
                                        "ID:",
                                        "retry:",
                                        "da",
                                        "x",
                                        "word",
                                        " ",
                                        "\t",
                                        "\xC2\xA0",
                                        "\xE3\x80\x80",
                                        "\xEF\xBB\xBF",
                                        "\xC3\xA9",
                                        "\xF0\x9F\x8E\x89",
                                        "\xFF",
                                        "\xE2\x82",
                                        "\xC0",
                                        "\x80",
                                        "\r",
                                        "\n",
                                        "\n",
                                        "\r\n",
                                        "\n\n",
                                        "\r\n\r\n",
                                        std::string(1, '\0')};
  std::string out;
  for (std::size_t i = 0; i < pieces; ++i) out += kPieces[rng() % std::size(kPieces)];
  return out;
}

TEST(SseEventNext, MatchesThePlainStepsOnByteSoup) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    std::mt19937_64 rng(seed);
    const std::string stream = byte_soup(rng, 3000);
    const std::vector<SseEvent> expected = reference_events(stream);
    // Makes sure the comparison has something to compare, since a stream without terminators would
    // match with two empty lists.
    ASSERT_GT(expected.size(), 10u);
    std::vector<std::size_t> cuts(200);
    for (std::size_t& cut : cuts) cut = rng() % stream.size();
    std::sort(cuts.begin(), cuts.end());
    ASSERT_EQ(events_split_at(stream, {}), expected) << "seed " << seed;
    ASSERT_EQ(events_split_at(stream, cuts), expected) << "seed " << seed;
  }
}

TEST(SseEventNext, EventWithManyLines) {
  std::string stream = "id: many\r\n";
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    // Together with the id and the comments this gives far more line feeds than the 16 the buffer
    // records, so the event's text is searched for lines again. LF and CRLF endings alternate to
    // check that second search as well.
    stream += (i % 3 == 0 ? ": note\n" : "") + std::string("data: line ") + std::to_string(i) +
              (i % 2 ? "\r\n" : "\n");
    expected += (i ? "\n" : "") + std::string("line ") + std::to_string(i);
  }
  stream += "\n";
  EXPECT_EQ(events_of(stream), std::vector{event_of("many", std::nullopt, expected)});
  // With chunks of 7 bytes the line feed count has to add up over many searches, or the recorded
  // ones would be taken for all of them.
  EXPECT_EQ(events_split_at(stream, cuts_every(stream.size(), 7)),
            std::vector{event_of("many", std::nullopt, expected)});
}

// Values are checked for UTF-8 only in an event holding a byte beyond ASCII; such a byte is
// noticed wherever it sits in the event (in a whole block, among the last bytes, before or after
// a cut) and whatever event came first.
TEST(SseEventNext, AByteBeyondAsciiAnywhereInAnEventIsChecked) {
  const std::string event =
      "id: 12 \nevent: token\ndata: {\"text\":\"a line long enough to fill a block\"}\n"
      "data: two\n\n";
  for (std::size_t lead = 0; lead < 40; lead += 3) {
    // An ASCII event of changing length comes first. Its terminator falls at different places in a
    // 32-byte block, with the 0xFF sometimes further on in the same block.
    const std::string before = ": " + std::string(lead, 'p') + "\n\n";
    // Stops before the two closing line feeds so that the event still ends. Other positions may
    // hit a field name or an inner line feed and change the fields, which is why reference_events
    // works out what to expect.
    for (std::size_t at = 0; at + 2 < event.size(); ++at) {
      std::string bad = event;
      bad[at] = '\xFF';
      const std::string stream = before + bad + event;
      const std::vector<SseEvent> expected = reference_events(stream);
      ASSERT_EQ(events_split_at(stream, {}), expected) << "lead " << lead << ", at " << at;
      // The cut puts the bad byte first in the second chunk, after an earlier search has passed
      // over the bytes before it.
      ASSERT_EQ(events_split_at(stream, {before.size() + at}), expected)
          << "lead " << lead << ", at " << at;
      // With 5 bytes at a time no search covers a full block, so the byte is met in the loop that
      // goes byte by byte.
      ASSERT_EQ(events_split_at(stream, cuts_every(stream.size(), 5)), expected)
          << "lead " << lead << ", at " << at;
    }
  }
}

}  // namespace
}  // namespace tessary::sse
