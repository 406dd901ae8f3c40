/*
 * Checks the tagged frame reader by feeding it JSON text and comparing what comes back as text.
 * Each row goes through read(), which writes an accepted frame out again or gives the reader's
 * error message, and run() compares that with the expected string. One table holds accepted input
 * and shows how it is normalised; the other holds refused input and pins both the wording and the
 * column of each message. The rows share no state, so their order does not matter.
 */
#include "chat/stream/chat_frame_read_tagged.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/stream/chat_frame_json.hpp"

namespace tessary::chat {
namespace {

// Success and failure both come back as plain strings, so one table type serves both. A frame is
// serialised again rather than compared member by member, so the expected text also fixes the
// writer's member order, its nulls for absent members and its number format.
std::string read(std::string_view text) {
  auto frame = chat_frame_read_tagged(text);
  if (!frame) return frame.error().to_string();
  std::string out;
  chat_frame_to_json(*frame, out);
  return out;
}

struct Case {
  std::string text;
  std::string expected;  // the frame as written, or the error with its position
};

void run(const std::vector<Case>& cases) {
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the input is
  // printed to tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

// Unknown members are skipped with whatever they nest, even when repeated, while artifact_revision
// keeps its data whole, with sorted keys and the last duplicate winning. A usage array is read by
// position: in [1,2,null,null,9] the 9 is the fifth element and becomes costUsdMicros.
TEST(ChatFrameReadTagged, Frames) {
  run({
      {R"({"kind":"token","data":{"text":"Hi"}})",
       R"({"kind":"token","data":{"text":"Hi","gatewayKind":null}})"},
      {R"({"kind":"token","data":{"text":"a\nb\u00e9\ud83d\ude00","x":[{"text":1}],"x":2}})",
       "{\"kind\":\"token\",\"data\":{\"text\":\"a\\nb\xC3\xA9\xF0\x9F\x98\x80\","
       "\"gatewayKind\":null}}"},
      {R"({"kind":"file_saved","data":null})", R"({"kind":"file_saved","data":null})"},
      {R"({"kind":"artifact_revision","data":{"b":1,"a":2,"a":3}})",
       R"({"kind":"artifact_revision","data":{"a":3,"b":1}})"},
      {R"({"kind":"done","data":{"x":1,"x":2}})", R"({"kind":"done","data":{}})"},
      {R"({"kind":"reasoning","data":{"started":true,"text":"r"}})",
       R"({"kind":"reasoning","data":{"text":"r","started":true}})"},
      {R"({"kind":"progress","data":{"text":{"a":[1,2]},"toolUseId":"u"}})",
       R"({"kind":"progress","data":{"toolUseId":"u","text":""}})"},
      {R"({"kind":"cache","data":{"read_tokens":10,"write_tokens":0,"ratio":1,"other":true}})",
       R"({"kind":"cache","data":{"readTokens":10,"writeTokens":0,"ratio":1.0}})"},
      {R"({"kind":"final","data":{"usage":[1,2,null,null,9],"text":"t","stopped_reason":"s"}})",
       R"({"kind":"final","data":{"text":"t","usage":{"inputTokens":1,"outputTokens":2,)"
       R"("cacheReadTokens":null,"cacheCreationTokens":null,"costUsdMicros":9},)"
       R"("stoppedReason":"s"}})"},
      // Arrangements the stream reader does not build still read.
      {R"({"data":{"text":"Hi"},"kind":"token"})",
       R"({"kind":"token","data":{"text":"Hi","gatewayKind":null}})"},
      {" {\"kind\" : \"clarify\" ,\n\"data\" : {\"reason\" : \"r\"} } \n",
       R"({"kind":"clarify","data":{"reason":"r"}})"},
  });
}

// Columns count from 1, and where an error is placed depends on the member. A repeated `text` is
// reported at the closing quote of its second name (column 41), a missing one at the brace that
// closes data (column 25). The cache rows report at that closing brace even for a bad value: the
// -1 stands earlier, yet the column is 66. In the text_retract row, 18446744073709551616 is one
// more than a u64 holds, so it is met as a floating point number and refused by type.
TEST(ChatFrameReadTagged, Refusals) {
  run({
      {R"({"kind":"token","data":{"text":"a","text":"b"}})",
       "duplicate field `text` at line 1 column 41"},
      {R"({"kind":"done","data":null})",
       "invalid type: null, expected struct variant ChatFrame::Done at line 1 column 26"},
      {R"({"kind":"token","data":["Hi"]})",
       "invalid type: sequence, expected struct variant ChatFrame::Token at line 1 column 29"},
      {R"({"kind":"token","data":{}})", "missing field `text` at line 1 column 25"},
      // Members in text order: the first bad one decides.
      {R"({"kind":"token","data":{"text":1,"gatewayKind":2}})",
       "invalid type: integer `1`, expected a string at line 1 column 32"},
      {R"({"kind":"final","data":{"text":"t","usage":[1,2,null,null,null,6]}})",
       "trailing characters at line 1 column 64"},
      {R"({"kind":"final","data":{"text":"t","usage":[1,2]}})",
       "invalid length 2, expected struct TokenUsage with 5 elements at line 1 column 48"},
      {R"({"kind":"final","data":{"text":"t","usage":null}})",
       "invalid type: null, expected struct TokenUsage at line 1 column 47"},
      {R"({"kind":"final","data":{"text":"t","stoppedReason":"a","stopped_reason":"b"}})",
       "duplicate field `stoppedReason` at line 1 column 71"},
      {R"({"kind":"cache","data":{"ratio":1,"readTokens":1,"read_tokens":2,"writeTokens":1}})",
       "duplicate field `readTokens` at line 1 column 81"},
      {R"({"kind":"cache","data":{"ratio":1,"readTokens":-1,"writeTokens":1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 66"},
      {R"({"kind":"cache","data":{"readTokens":1,"writeTokens":1}})",
       "missing field `ratio` at line 1 column 55"},
      {R"({"kind":"text_retract","data":{"keep":18446744073709551616}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 58"},
      {R"({"kind":"token","data":{"text":"Hi"}} x)", "trailing characters at line 1 column 39"},
      {R"({"kind":"token","data":{"text":"Hi"},"data":{}})",
       "duplicate field `data` at line 1 column 43"},
      {R"({"kind":"nope","data":{}})",
       "unknown variant `nope`, expected one of `token`, `reasoning`, `step_start`, "
       "`step_finish`, `plan`, `confirm`, `confirm_resolved`, `question`, `clarify`, "
       "`refused`, `handoff`, `agent_addressed`, `agent_working`, `accepted`, `space_ask`, "
       "`final`, `cache`, `text_retract`, `progress`, `memory_proposal`, "
       "`artifact_revision`, `file_saved`, `tool_search`, `compaction`, `error`, `done` "
       "at line 1 column 14"},
      {R"({"kind":"token"})", "missing field `data` at line 1 column 16"},
      {R"({"data":{}})", "missing field `kind` at line 1 column 11"},
  });
}

}  // namespace
}  // namespace tessary::chat
