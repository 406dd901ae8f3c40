/*
 * Runs whole server-sent event streams through the chat stream reader and compares everything a
 * caller can observe. Most tests build bytes with event() and hand them to run_both(), which reads
 * them once with the direct route first and once with the tree route alone. Each run yields a
 * Transcript of results, final cursor and log lines, and the two must be equal before a test looks
 * at the details. The log lines come from a sink that the fixture installs, and each run empties
 * it, so nothing leaks into the next transcript.
 */
#include "chat/stream/chat_stream_next_frame.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "chat/stream/chat_frame_json.hpp"
#include "chat/stream/chat_stream_routes.hpp"
#include "chat/stream/gateway_kind.hpp"
#include "sse/sse_buffer.hpp"

namespace tessary::chat {
namespace {

using detail::ChatStreamRoute;

// Keeps each log record as one line of level, target and message, the form that kDropLine is
// written in.
class CapturingSink : public log::Sink {
 public:
  void write(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(log::level_name(record.level)) + " " + std::string(record.target) +
                     " " + std::string(record.message));
  }
  // Hands over the lines and leaves the sink empty, so a second run on the same fixture starts
  // with no lines from the first.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Everything one run over a buffer shows: what each call returned, the cursor and the log.
struct Transcript {
  std::vector<std::string> results;
  ChatStreamCursor cursor;
  std::vector<std::string> log;
  friend bool operator==(const Transcript&, const Transcript&) = default;
};

// The three outcomes stay distinguishable as strings: a frame is JSON text, an error starts with
// "error: ", and no complete event is "pending".
std::string describe(const ChatStreamNext& next) {
  if (!next) return "error: " + next.error().to_string();
  if (!*next) return "pending";
  std::string out;
  chat_frame_to_json(**next, out);
  return out;
}

class ChatStreamNextFrame : public ::testing::Test {
 protected:
  // Dropped kinds are logged at debug level, so the reader's target is opened to debug while the
  // rest stays at info. Without this the log expectations would find nothing.
  void SetUp() override {
    log::set_filter(
        log::Filter{log::Level::kInfo, {{"app_lib::chat::stream", log::Level::kDebug}}});
    sink_ = std::make_shared<CapturingSink>();
    handle_ = log::add_sink(sink_);
  }
  // The filter is global to the process, so it is set back for the tests that follow.
  void TearDown() override { log::set_filter(log::Filter{}); }

  // Calls the reader until it is pending (at most 50 calls), on a fresh buffer.
  Transcript run(std::string_view bytes, ChatStreamRoute route, ChatStreamCursor cursor = {}) {
    sse::SseBuffer buffer = sse::sse_buffer_new();
    sse::sse_buffer_extend(buffer, bytes);
    Transcript transcript;
    for (int i = 0; i < 50; ++i) {
      ChatStreamNext next = detail::chat_stream_next_frame(buffer, cursor, route);
      transcript.results.push_back(describe(next));
      // Pending ends the run, but a JSON error does not: the failing event has been consumed, and
      // the next call goes on with the one after it. An overflow does end it, so its transcript
      // has no "pending" after the error.
      if (next && !*next) break;
      if (!next && std::holds_alternative<ChatStreamError::BufferOverflow>(next.error().cause)) {
        break;
      }
    }
    // The cursor was taken by value, so the transcript is the only way its final state reaches the
    // test.
    transcript.cursor = std::move(cursor);
    transcript.log = sink_->take();
    return transcript;
  }

  // The public entry point's transcript, checked to equal the tree route's.
  Transcript run_both(std::string_view bytes, ChatStreamCursor cursor = {}) {
    // Each run gets its own copy of the cursor and its own buffer, so the second starts exactly
    // where the first did.
    Transcript direct = run(bytes, ChatStreamRoute::kDirectFirst, cursor);
    Transcript tree = run(bytes, ChatStreamRoute::kTreeOnly, cursor);
    EXPECT_EQ(direct, tree) << bytes;
    return direct;
  }

  std::shared_ptr<CapturingSink> sink_;
  log::SinkHandle handle_;
};

// The blank line at the end is what completes the event. The data must not contain a line break,
// since the text after it would be read as another field line.
std::string event(std::string_view data, std::optional<std::string_view> id = std::nullopt) {
  std::string out;
  if (id) out += "id: " + std::string(*id) + "\n";
  out += "data: " + std::string(data) + "\n\n";
  return out;
}

// A const char* converts implicitly to std::string inside the expected lists; a string_view would
// have to be wrapped, as kDropLine is.
constexpr const char* kPending = "pending";
constexpr std::string_view kDropLine = "DEBUG app_lib::chat::stream chat-stream: dropping ";

TEST_F(ChatStreamNextFrame, TokenFrames) {
  Transcript t = run_both(event(R"({"kind":"token","data":{"payload":{"text":"Hi"}}})", "1"));
  EXPECT_EQ(t.results,
            (std::vector<std::string>{R"({"kind":"token","data":{"text":"Hi","gatewayKind":null}})",
                                      kPending}));
  // The event id is recorded, but a token is neither a heartbeat nor an acceptance, so the request
  // id stays unset.
  EXPECT_EQ(t.cursor.last_event_id, "1");
  EXPECT_EQ(t.cursor.last_request_id, std::nullopt);

  // agent-text marks the frame, replacing what the payload said, on both routes.
  for (std::string_view text : {R"("x")", R"("\ud83d\ude00")"}) {
    // The escaped surrogate pair makes the data ineligible for the direct route, so the second
    // pass checks the tree route's marking even when the direct route is preferred.
    t = run_both(event(std::string(R"({"kind":"agent-text","data":{"payload":{"text":)") +
                       std::string(text) + R"(,"gatewayKind":"other"}}})"));
    ASSERT_EQ(t.results.size(), 2u);
    EXPECT_TRUE(t.results[0].ends_with(R"(,"gatewayKind":"agent-text"}})")) << t.results[0];
  }
  // The tree route overwrites gatewayKind before the frame is read, so the number 5 there cannot
  // fail the event.
  t = run_both(event(R"({"kind":"agent-text","data":{"payload":{"text":"x","gatewayKind":5}}})"));
  EXPECT_EQ(t.results[0], R"({"kind":"token","data":{"text":"x","gatewayKind":"agent-text"}})");
}

TEST_F(ChatStreamNextFrame, QueuedAndAcceptedNotices) {
  const std::string payload = R"({"requestId":"r1","acceptedAt":"t0","ask_phrase":"p"})";
  // A queued notice loses its request id and acceptance time, and it is not one of the kinds that
  // move the cursor's request id.
  Transcript t = run_both(event(R"({"kind":"queued","data":{"payload":)" + payload + "}}"));
  EXPECT_EQ(t.results[0], R"({"kind":"accepted","data":{"requestId":null,"ask_phrase":"p"}})");
  EXPECT_EQ(t.cursor.last_request_id, std::nullopt);

  t = run_both(event(R"({"kind":"accepted","data":{"payload":)" + payload + "}}"));
  EXPECT_EQ(t.results[0],
            R"({"kind":"accepted","data":{"requestId":"r1","acceptedAt":"t0","ask_phrase":"p"}})");
  EXPECT_EQ(t.cursor.last_request_id, "r1");

  // queued drops the members before they are read, so their types do not matter.
  t = run_both(event(R"({"kind":"queued","data":{"payload":{"requestId":1,"acceptedAt":[]}}})"));
  EXPECT_EQ(t.results[0], R"({"kind":"accepted","data":{"requestId":null}})");
}

TEST_F(ChatStreamNextFrame, HeartbeatsRecordTheRequestIdAndAreDropped) {
  // hb has no entry in the gateway table, so no frame results, yet both ids must be recorded
  // before the event is dropped.
  Transcript t = run_both(event(R"({"kind":"hb","data":{"payload":{"requestId":"r7"}}})", "5"));
  EXPECT_EQ(t.results, std::vector<std::string>{kPending});
  EXPECT_EQ(t.cursor.last_request_id, "r7");
  EXPECT_EQ(t.cursor.last_event_id, "5");
  EXPECT_EQ(t.log,
            std::vector<std::string>{std::string(kDropLine) + "unhandled gateway kind 'hb'"});

  // An empty request id, or one that is no string, leaves the cursor as it was.
  ChatStreamCursor before{"old", "e"};
  for (std::string_view id : {R"("")", "5", "null"}) {
    t = run_both(event(std::string(R"({"kind":"hb","data":{"payload":{"requestId":)") +
                       std::string(id) + "}}}"),
                 before);
    EXPECT_EQ(t.cursor, before) << id;
  }
  // The payload's "_gateway_kind" names the heartbeat too.
  t = run_both(
      event(R"({"kind":"token","data":{"payload":{"_gateway_kind":"hb","requestId":"r"}}})"));
  EXPECT_EQ(t.cursor.last_request_id, "r");

  // A heartbeat and then a token: one call returns the token and consumes both.
  t = run_both(event(R"({"kind":"hb","data":{"payload":{"requestId":"r8"}}})") +
               event(R"({"kind":"token","data":{"payload":{"text":"after"}}})"));
  EXPECT_EQ(t.results,
            (std::vector<std::string>{
                R"({"kind":"token","data":{"text":"after","gatewayKind":null}})", kPending}));
  EXPECT_EQ(t.cursor.last_request_id, "r8");
}

TEST_F(ChatStreamNextFrame, GatewayKinds) {
  // The payload's _gateway_kind wins over the envelope's kind, so progress is read as step-finish.
  Transcript t = run_both(event(
      R"({"kind":"progress","data":{"payload":{"_gateway_kind":"step-finish","callId":"c"}}})"));
  EXPECT_EQ(t.results[0],
            R"({"kind":"step_finish","data":{"callId":"c","result":null,"error":null}})");

  // Without an envelope kind the event is skipped, whatever the payload names.
  t = run_both(event(R"({"data":{"payload":{"_gateway_kind":"token","text":"x"}}})") +
               event(R"({"kind":7,"data":{"payload":{"text":"x"}}})"));
  EXPECT_EQ(t.results, std::vector<std::string>{kPending});
  // An event without a string kind is skipped before the table lookup, so no drop line is written.
  EXPECT_TRUE(t.log.empty());

  // Gateway names are not frame names: step_start with an underscore is dropped while step-start
  // is read. An empty _gateway_kind still counts as present, so it overrides token and is dropped
  // too.
  t = run_both(event(R"({"kind":"step_start","data":{"payload":{"toolName":"t","callId":"c"}}})") +
               event(R"({"kind":"step-start","data":{"payload":{"toolName":"t","callId":"c"}}})") +
               event(R"({"kind":"token","data":{"payload":{"_gateway_kind":"","text":"x"}}})"));
  EXPECT_EQ(
      t.results,
      (std::vector<std::string>{
          R"({"kind":"step_start","data":{"toolName":"t","args":null,"callId":"c"}})", kPending}));
  EXPECT_EQ(t.log, (std::vector<std::string>{
                       std::string(kDropLine) + "unhandled gateway kind 'step_start'",
                       std::string(kDropLine) + "unhandled gateway kind ''"}));

  EXPECT_EQ(gateway_kind_to_frame("agent-finish"), FrameKind::kFinal);
  EXPECT_EQ(gateway_kind_to_frame("routed"), FrameKind::kFinal);
  EXPECT_EQ(gateway_kind_to_frame("agent-tool-result"), FrameKind::kStepFinish);
  // Lookup is exact, with no case folding or trimming.
  EXPECT_EQ(gateway_kind_to_frame("Token"), std::nullopt);
  EXPECT_EQ(gateway_kind_to_frame("token "), std::nullopt);
  EXPECT_EQ(gateway_kind_to_frame(""), std::nullopt);
}

TEST_F(ChatStreamNextFrame, DataThatIsNoEnvelope) {
  ChatStreamCursor before{std::nullopt, "0"};
  // Valid JSON that is not an object gives no frame, but its id is still recorded, so the cursor
  // ends at the last one, "c".
  Transcript t = run_both(event("[1,2]", "a") + event("42", "b") + event(R"("s")", "c"), before);
  EXPECT_EQ(t.results, std::vector<std::string>{kPending});
  EXPECT_EQ(t.cursor.last_event_id, "c");

  // No data line, or data that is only white space: skipped, the id not recorded.
  t = run_both("id: 9\n\n" + event(" \xC2\xA0\xE3\x80\x80", "10") + "id: 11\ndata:\n\n", before);
  EXPECT_EQ(t.results, std::vector<std::string>{kPending});
  EXPECT_EQ(t.cursor, before);

  // Not JSON: an error; the event is consumed and the next one is read on the next call.
  t = run_both(event("{", "12") + event(R"({"kind":"done","data":{"payload":{}}})"), before);
  EXPECT_EQ(t.results,
            (std::vector<std::string>{"error: EOF while parsing an object at line 1 column 1",
                                      R"({"kind":"done","data":{}})", kPending}));
  // Id 12 is not recorded because its data did not parse, and the done event has no id, so "0"
  // remains.
  EXPECT_EQ(t.cursor.last_event_id, "0");

  // Unicode white space around the JSON is trimmed.
  t =
      run_both(event("\xE2\x80\x83{\"kind\":\"clarify\",\"data\":{\"payload\":{\"reason\":\"r\"}}}"
                     "\xC2\xA0"));
  EXPECT_EQ(t.results[0], R"({"kind":"clarify","data":{"reason":"r"}})");
}

TEST_F(ChatStreamNextFrame, RepeatedKeys) {
  // The last duplicate wins in the payload and in the envelope alike: "b" replaces "a", and the
  // second event is a token rather than a heartbeat. The tagged reader, by contrast, refuses a
  // repeated text.
  Transcript t = run_both(event(R"({"kind":"token","data":{"payload":{"text":"a","text":"b"}}})") +
                          event(R"({"kind":"hb","kind":"token","data":{"payload":{"text":"c"}}})"));
  EXPECT_EQ(t.results,
            (std::vector<std::string>{R"({"kind":"token","data":{"text":"b","gatewayKind":null}})",
                                      R"({"kind":"token","data":{"text":"c","gatewayKind":null}})",
                                      kPending}));
}

TEST_F(ChatStreamNextFrame, DataOutsideTheDirectRouteReadsTheSame) {
  std::string nested = "[]";
  // Wrapping "[]" 120 times gives 121 opening brackets and as many closing ones. The first 110 and
  // last 110 characters are then joined into a balanced value 110 deep, past the direct route's
  // limit of 100 openings.
  for (int i = 0; i < 120; ++i) nested = "[" + nested + "]";
  Transcript t =
      run_both(event(R"({"kind":"step-start","data":{"payload":{"toolName":"t",)"
                     R"("callId":"c","args":)" +
                     nested.substr(0, 110) + nested.substr(nested.size() - 110) + "}}}"));
  EXPECT_TRUE(t.results[0].starts_with(R"({"kind":"step_start","data":{"toolName":"t","args":[[)"))
      << t.results[0];

  t = run_both(event(R"({"kind":"token","data":{"payload":{"text":"\uD83D\uDE00!"}}})"));
  EXPECT_EQ(t.results[0],
            "{\"kind\":\"token\",\"data\":{\"text\":\"\xF0\x9F\x98\x80!\",\"gatewayKind\":null}}");
  // A low surrogate with no high one before it is no character, so the event fails; only the
  // prefix of the message is pinned.
  t = run_both(event(R"({"kind":"token","data":{"payload":{"text":"\uDE00"}}})"));
  EXPECT_TRUE(t.results[0].starts_with("error: ")) << t.results[0];
}

TEST_F(ChatStreamNextFrame, FrameErrorsAndWholeValues) {
  // file_saved hands on its payload whole, so even the steering member _gateway_kind stays in the
  // frame.
  Transcript t = run_both(event(
      R"({"kind":"file_saved","data":{"payload":{"_gateway_kind":"file_saved","path":"p"}}})"));
  EXPECT_EQ(t.results[0],
            R"({"kind":"file_saved","data":{"_gateway_kind":"file_saved","path":"p"}})");

  // A missing payload and a null one both read as null, which done refuses; an empty object is
  // enough. These messages carry no position because they come from reading a parsed value, not
  // text.
  t = run_both(event(R"({"kind":"done"})") + event(R"({"kind":"done","data":{"payload":null}})") +
               event(R"({"kind":"done","data":{"payload":{}}})"));
  EXPECT_EQ(t.results, (std::vector<std::string>{
                           "error: invalid type: null, expected struct variant ChatFrame::Done",
                           "error: invalid type: null, expected struct variant ChatFrame::Done",
                           R"({"kind":"done","data":{}})", kPending}));

  // The first event lacks text but is valid JSON, so its id is recorded although the frame fails.
  // In the second the later text, 7, decides, and in the third artifact_revision accepts an array
  // as its whole data.
  t = run_both(event(R"({"kind":"token","data":{"payload":{"gatewayKind":"g"}}})", "3") +
               event(R"({"kind":"token","data":{"payload":{"text":"a","text":7}}})") +
               event(R"({"kind":"artifact_revision","data":{"payload":[1]}})"));
  EXPECT_EQ(t.results,
            (std::vector<std::string>{"error: missing field `text`",
                                      "error: invalid type: integer `7`, expected a string",
                                      R"({"kind":"artifact_revision","data":[1]})", kPending}));
  EXPECT_EQ(t.cursor.last_event_id, "3");
}

TEST_F(ChatStreamNextFrame, PendingAndOverflow) {
  std::string partial = event(R"({"kind":"token","data":{"payload":{"text":"Hi"}}})");
  // Drops the final newline, and with it the blank line, so the event never completes.
  partial.pop_back();
  Transcript t = run_both(partial);
  EXPECT_EQ(t.results, std::vector<std::string>{kPending});

  std::string huge = "data: ";
  // With the six bytes of "data: " in front, the buffer exceeds the limit by six and has no blank
  // line to end an event. The message counts all the bytes, prefix included.
  huge.append(sse::kSseMaxPending, 'x');
  t = run_both(huge);
  EXPECT_EQ(t.results,
            std::vector<std::string>{"error: sse buffer overflow: " + std::to_string(huge.size()) +
                                     " bytes with no complete event"});
}

}  // namespace
}  // namespace tessary::chat
