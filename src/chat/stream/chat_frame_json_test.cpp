/*
 * Checks the JSON writer and its byte counter from several sides. A table of hand-written texts
 * pins the exact output of each kind, random frames compare the counted length with the bytes
 * written, and frames marked readable go out and back through chat_frame_read_tagged. Last, all
 * goldens and a batch of random frames are piped to Python's json module as a second opinion from
 * outside the project. The golden table serves both the exact comparison and the Python run, so an
 * entry added there is covered by both.
 */
#include "chat/stream/chat_frame_json.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "chat/stream/chat_frame_read_tagged.hpp"
#include "chat/stream/frame_generator.hpp"
#include "support/subprocess.hpp"

namespace tessary::chat {
namespace {

using json::Value;

// Starts from an empty string, so the result is the frame's text alone; the tests that care about
// appending call chat_frame_to_json themselves.
std::string written(const ChatFrame& frame) {
  std::string out;
  chat_frame_to_json(frame, out);
  return out;
}

// Meant for valid literals in the tests: the result is unwrapped with no check of its own.
Value parsed(std::string_view text) { return json::parse(text).value(); }

// Sets text and usage only and leaves the other members of the final frame absent, which shows
// that their keys drop out.
ChatFrame final_frame(std::string text, TokenUsage usage) {
  FinalFrame frame;
  frame.text = std::move(text);
  frame.usage = usage;
  return {std::move(frame)};
}

// A frame and the exact bytes it must be written as, which also fixes the expected length.
struct Golden {
  ChatFrame frame;
  std::string text;
};

// One frame per kind with its absent members, and a second one where presence matters.
std::vector<Golden> golden_frames() {
  // Some entries pin rules that are easy to lose. Typed members keep their declared order, but
  // keys inside a JSON value come out sorted: {"b":1,"a":...} is written with "a" first. The
  // largest 64-bit count keeps all its digits, a ratio of 1.0 keeps its ".0", and NaN and minus
  // infinity become null. An empty integrations list is written as [] while an absent one has no
  // key. Members are filled by position, so reordering a struct's fields shifts the values here.
  return {
      {{TokenFrame{"Hi", std::nullopt}},
       R"({"kind":"token","data":{"text":"Hi","gatewayKind":null}})"},
      {{TokenFrame{"a\"b", "agent-text"}},
       R"({"kind":"token","data":{"text":"a\"b","gatewayKind":"agent-text"}})"},
      {{ReasoningFrame{"r", false}}, R"({"kind":"reasoning","data":{"text":"r"}})"},
      {{ReasoningFrame{"r", true}}, R"({"kind":"reasoning","data":{"text":"r","started":true}})"},
      {{StepStartFrame{"t", Value(nullptr), "c", std::nullopt, std::nullopt, std::nullopt}},
       R"({"kind":"step_start","data":{"toolName":"t","args":null,"callId":"c"}})"},
      {{StepStartFrame{"t", parsed(R"({"b":1,"a":[true,-2,0.5]})"), "c", "s", "slug",
                       std::vector<std::string>{"a", "b"}}},
       R"({"kind":"step_start","data":{"toolName":"t","args":{"a":[true,-2,0.5],"b":1},)"
       R"("callId":"c","serverId":"s","serverSlug":"slug","integrations":["a","b"]}})"},
      {{StepStartFrame{"t", Value(nullptr), "c", std::nullopt, std::nullopt,
                       std::vector<std::string>{}}},
       R"({"kind":"step_start","data":{"toolName":"t","args":null,"callId":"c","integrations":[]}})"},
      {{StepFinishFrame{"c", Value(nullptr), std::nullopt}},
       R"({"kind":"step_finish","data":{"callId":"c","result":null,"error":null}})"},
      {{PlanFrame{"i", Value(nullptr), std::nullopt, std::nullopt}},
       R"({"kind":"plan","data":{"intent":"i","plan":null,"threadId":null}})"},
      {{PlanFrame{"i", parsed("[1]"), "t", "ask"}},
       R"({"kind":"plan","data":{"intent":"i","plan":[1],"threadId":"t","ask_phrase":"ask"}})"},
      {{ConfirmFrame{"c", "s", std::nullopt, std::nullopt}},
       R"({"kind":"confirm","data":{"confirmId":"c","summary":"s","toolName":null}})"},
      {{ConfirmFrame{"c", "s", "tool", Value("p")}},
       R"({"kind":"confirm","data":{"confirmId":"c","summary":"s","toolName":"tool","preview":"p"}})"},
      {{ConfirmResolvedFrame{"", false, ""}},
       R"({"kind":"confirm_resolved","data":{"confirmId":"","approved":false,"by":""}})"},
      {{QuestionFrame{"q", "why?", Value(nullptr), std::nullopt}},
       R"({"kind":"question","data":{"questionId":"q","question":"why?","options":null}})"},
      {{QuestionFrame{"q", "why?", parsed(R"(["x"])"), "me"}},
       R"({"kind":"question","data":{"questionId":"q","question":"why?","options":["x"],"actorLabel":"me"}})"},
      {{ClarifyFrame{"more"}}, R"({"kind":"clarify","data":{"reason":"more"}})"},
      {{RefusedFrame{"no"}}, R"({"kind":"refused","data":{"reason":"no"}})"},
      {{HandoffFrame{"a", std::nullopt, std::nullopt, std::nullopt}},
       R"({"kind":"handoff","data":{"agentId":"a","threadId":null}})"},
      {{HandoffFrame{"a", "t", "th", "w"}},
       R"({"kind":"handoff","data":{"agentId":"a","taskId":"t","threadId":"th","wakesRunId":"w"}})"},
      {{AgentAddressedFrame{"a", std::nullopt, std::nullopt}},
       R"({"kind":"agent_addressed","data":{"agentId":"a","channel":null,"senderHumanId":null}})"},
      {{AgentWorkingFrame{"a", "n", "t", std::nullopt}},
       R"({"kind":"agent_working","data":{"agentId":"a","agentName":"n","threadId":"t"}})"},
      {{AgentWorkingFrame{"a", "n", "t", "k"}},
       R"({"kind":"agent_working","data":{"agentId":"a","agentName":"n","threadId":"t","taskId":"k"}})"},
      {{AcceptedFrame{}}, R"({"kind":"accepted","data":{"requestId":null}})"},
      {{AcceptedFrame{"r", "now", "ask"}},
       R"({"kind":"accepted","data":{"requestId":"r","acceptedAt":"now","ask_phrase":"ask"}})"},
      {{SpaceAskFrame{"t", std::nullopt, "c", std::nullopt, std::nullopt, std::nullopt}},
       R"({"kind":"space_ask","data":{"threadId":"t","conversationId":"c","channelId":null}})"},
      {{SpaceAskFrame{"t", "e", "c", "s", "ch", false}},
       R"({"kind":"space_ask","data":{"threadId":"t","entryId":"e","conversationId":"c",)"
       R"("spaceId":"s","channelId":"ch","replayed":false}})"},
      {final_frame("done", TokenUsage{1, 2, std::nullopt, std::nullopt, std::nullopt}),
       R"({"kind":"final","data":{"text":"done","usage":{"inputTokens":1,"outputTokens":2,)"
       R"("cacheReadTokens":null,"cacheCreationTokens":null}}})"},
      {{FinalFrame{"", TokenUsage{0, 0, 3, 4, 5}, "end", "m", true, Value::array(), Value(1.5),
                   Value(false), Value("p"), false}},
       R"({"kind":"final","data":{"text":"","usage":{"inputTokens":0,"outputTokens":0,)"
       R"("cacheReadTokens":3,"cacheCreationTokens":4,"costUsdMicros":5},"stoppedReason":"end",)"
       R"("model":"m","autoRouted":true,"citations":[],"retry":1.5,"awaitingConfirm":false,)"
       R"("pointer":"p","partialLeg":false}})"},
      {{CacheFrame{10, 0, 0.5}},
       R"({"kind":"cache","data":{"readTokens":10,"writeTokens":0,"ratio":0.5}})"},
      {{CacheFrame{18446744073709551615u, 1, 1.0}},
       R"({"kind":"cache","data":{"readTokens":18446744073709551615,"writeTokens":1,"ratio":1.0}})"},
      {{CacheFrame{1, 2, std::numeric_limits<double>::quiet_NaN()}},
       R"({"kind":"cache","data":{"readTokens":1,"writeTokens":2,"ratio":null}})"},
      {{CacheFrame{1, 2, -std::numeric_limits<double>::infinity()}},
       R"({"kind":"cache","data":{"readTokens":1,"writeTokens":2,"ratio":null}})"},
      {{TextRetractFrame{3}}, R"({"kind":"text_retract","data":{"keep":3}})"},
      {{ProgressFrame{"u", "p"}}, R"({"kind":"progress","data":{"toolUseId":"u","text":"p"}})"},
      {{MemoryProposalFrame{}},
       R"({"kind":"memory_proposal","data":{"proposalId":"","initiatorHumanId":"",)"
       R"("content":"","status":"","createdAt":""}})"},
      {{ArtifactRevisionFrame{parsed(R"({"z":{"b":2,"a":1},"_gateway_kind":"x"})")}},
       R"({"kind":"artifact_revision","data":{"_gateway_kind":"x","z":{"a":1,"b":2}}})"},
      {{FileSavedFrame{Value(7u)}}, R"({"kind":"file_saved","data":7})"},
      {{FileSavedFrame{Value(nullptr)}}, R"({"kind":"file_saved","data":null})"},
      {{ToolSearchFrame{"q", 0, {}, std::nullopt}},
       R"({"kind":"tool_search","data":{"query":"q","count":0,"tools":[]}})"},
      {{ToolSearchFrame{"q", 2, {"a", "b"}, "e"}},
       R"({"kind":"tool_search","data":{"query":"q","count":2,"tools":["a","b"],"error":"e"}})"},
      {{CompactionFrame{}}, R"({"kind":"compaction","data":{"summary":null}})"},
      {{CompactionFrame{"s", 4}},
       R"({"kind":"compaction","data":{"summary":"s","foldedCount":4}})"},
      {{ErrorFrame{"boom", std::nullopt, std::nullopt}},
       R"({"kind":"error","data":{"message":"boom"}})"},
      {{ErrorFrame{"boom", "E1", true}},
       R"({"kind":"error","data":{"message":"boom","code":"E1","retryable":true}})"},
      {{DoneFrame{}}, R"({"kind":"done","data":{}})"},
  };
}

TEST(ChatFrameJson, GoldenFramesOfEveryKind) {
  // One flag per kind, so that a kind added to the enum without a golden entry makes this test
  // fail.
  std::vector<bool> covered(kFrameKindCount);
  for (const Golden& golden : golden_frames()) {
    // Indexed by the kind the frame reports, which comes from its position in the variant. A wrong
    // position also shows up as a wrong "kind" in the text comparison below.
    covered[static_cast<std::size_t>(golden.frame.kind())] = true;
    EXPECT_EQ(written(golden.frame), golden.text);
    // The expected length comes from the hand-written text, not from the writer, so an error
    // shared by both sinks would still be noticed.
    EXPECT_EQ(chat_frame_json_length(golden.frame), golden.text.size()) << golden.text;
  }
  for (std::size_t i = 0; i < kFrameKindCount; ++i) {
    // Goes over all kinds and prints the name of each one missing, not just the first.
    EXPECT_TRUE(covered[i]) << frame_kind_name(static_cast<FrameKind>(i));
  }
}

// The 56 bytes are 23 for {"kind":"token","data": and 13 for {"text":"Hi", then 18 for
// "gatewayKind":null and 2 for the closing braces. The text already in the buffer must survive and
// must not be counted.
TEST(ChatFrameJson, TokenExampleIsFiftySixBytesAndAppends) {
  const ChatFrame frame{TokenFrame{"Hi", std::nullopt}};
  std::string buffer = "prefix";
  chat_frame_to_json(frame, buffer);
  EXPECT_EQ(buffer, R"(prefix{"kind":"token","data":{"text":"Hi","gatewayKind":null}})");
  EXPECT_EQ(chat_frame_json_length(frame), 56u);
}

TEST(ChatFrameJson, StringsEscapeQuoteTabAndControlBytes) {
  const ChatFrame plain{ClarifyFrame{"ab"}};
  const ChatFrame escaped{ClarifyFrame{"\"\t\x01"}};
  EXPECT_EQ(written(escaped), R"({"kind":"clarify","data":{"reason":"\"\t\u0001"}})");
  // The three characters take 2 + 2 + 6 bytes where two plain ones take 2.
  EXPECT_EQ(chat_frame_json_length(escaped), chat_frame_json_length(plain) - 2 + 10);
  // Bytes outside the escaped set go through unchanged: the two-byte é, the three-byte line
  // separator U+2028 and DEL (0x7f). The expected text is an ordinary literal, not a raw one,
  // because the hex escapes have to be turned into bytes.
  EXPECT_EQ(written(ChatFrame{ClarifyFrame{"caf\xC3\xA9 \xE2\x80\xA8\x7f"}}),
            "{\"kind\":\"clarify\",\"data\":{\"reason\":\"caf\xC3\xA9 \xE2\x80\xA8\x7f\"}}");
}

TEST(ChatFrameJson, LengthEqualsWrittenBytesForRandomFrames) {
  testgen::Rng rng(20240601);
  for (int i = 0; i < 5000; ++i) {
    // Frames need not be ones the readers could produce, since nothing is read back here; this
    // lets the generator cover more of what the writer may be given.
    const ChatFrame frame = testgen::random_frame(rng, /*readable=*/false);
    std::string buffer = "xyz";
    chat_frame_to_json(frame, buffer);
    // Takes off the 3 bytes of "xyz" that were there before the call. The assert stops at the
    // first mismatch and prints the text, so a failure does not repeat thousands of times.
    ASSERT_EQ(chat_frame_json_length(frame), buffer.size() - 3) << buffer;
  }
}

// What is written reads back as the same frame, for frames the readers can produce.
TEST(ChatFrameJson, WrittenFramesReadBackEqual) {
  testgen::Rng rng(77);
  for (int i = 0; i < 3000; ++i) {
    // Restricted to readable frames, because some values cannot make the round trip: a NaN ratio,
    // for one, is written as null.
    const ChatFrame frame = testgen::random_frame(rng, /*readable=*/true);
    const std::string text = written(frame);
    auto back = chat_frame_read_tagged(text);
    // Has to be an assert and not an expectation, as the next line dereferences the result. On
    // failure it shows both the text and the reader's error.
    ASSERT_TRUE(back.has_value()) << text << "\n" << back.error().to_string();
    ASSERT_TRUE(testgen::same_frame(*back, frame)) << text;
  }
}

// Sends all frames to a single Python process, one per line. That works because the output is
// compact and a newline inside a string is escaped, so a raw newline can only end a frame. The
// script splits on that byte alone, so U+2028 inside a text does not break a line, and it decodes
// strictly as UTF-8. Python dicts keep insertion order, so comparing the key list also checks that
// "kind" comes before "data".
TEST(ChatFrameJson, PythonParsesEveryWrittenFrame) {
  testgen::Rng rng(99);
  std::string lines;
  std::size_t count = 0;
  for (const Golden& golden : golden_frames()) {
    lines += written(golden.frame) + "\n";
    // Counted here and not taken from Python, so the two totals are independent.
    ++count;
  }
  for (int i = 0; i < 3000; ++i) {
    lines += written(testgen::random_frame(rng, /*readable=*/false)) + "\n";
    ++count;
  }
  // Each line must be one JSON object whose members are "kind" then "data".
  const std::string script = R"PY(
import json, sys
n = 0
for line in sys.stdin.buffer.read().split(b"\n"):
    if not line:
        continue
    value = json.loads(line.decode("utf-8"))
    if not isinstance(value, dict) or list(value.keys()) != ["kind", "data"]:
        sys.exit("bad frame: %r" % line)
    n += 1
print(n)
)PY";
  // The argument list includes the program's own name, "env", which then looks up python3 on the
  // PATH; the frames go in on standard input. The test needs a python3 to be installed.
  const test::ProcessResult result =
      test::run_process("/usr/bin/env", {"env", "python3", "-c", script}, lines);
  // A parse or decoding error, or the script's own sys.exit with a message, ends with a non-zero
  // code and explains itself on standard error, which is printed here.
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // Guards against frames that went missing or were split without an error. The newline is the one
  // print adds; the empty piece after the last frame's newline is skipped by the script and not
  // counted.
  EXPECT_EQ(result.out, std::to_string(count) + "\n");
}

}  // namespace
}  // namespace tessary::chat
