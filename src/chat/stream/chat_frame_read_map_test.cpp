/*
 * Checks chat_frame_read_map through tables of JSON text and expected outcome. Each row is parsed
 * into a tree, read as a frame of the named kind and, if accepted, written back as JSON, so one
 * row covers both the reading and the writing of a field. A refused row is compared by its exact
 * message. The tests share the helpers but no state, so rows don't depend on their order; a change
 * in how chat_frame_to_json writes a field shows up here too.
 */
#include "chat/stream/chat_frame_read_map.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "chat/stream/chat_frame_json.hpp"

namespace tessary::chat {
namespace {

// A row has no flag for success or refusal: an expected string that starts with a brace is a
// frame, one that starts with a word is a message.
struct Case {
  std::string kind;
  std::string data;      // JSON text, parsed into the tree first
  std::string expected;  // the frame as written, or the error message
};

// Folds both outcomes into one string so that a single comparison serves accepted and refused
// rows. A slip in the row itself, an unknown kind or text that doesn't parse, gives a string with
// "in test" in it, which tells it apart from an answer of the reader.
std::string read_and_describe(const Case& c) {
  const auto kind = frame_kind_from_name(c.kind);
  if (!kind) return "bad kind in test";
  auto data = json::parse(c.data);
  if (!data) return "bad data in test: " + data.error().to_string();
  // The tree is given up here and not used again; the row's own text stays available for the
  // failure output.
  auto frame = chat_frame_read_map(*kind, std::move(*data));
  if (!frame) return frame.error();
  std::string out;
  chat_frame_to_json(*frame, out);
  return out;
}

// EXPECT_EQ lets the loop go on after a mismatch, so one run reports each bad row. The failures
// share one source line, hence the kind and data streamed into the output.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(read_and_describe(c), c.expected) << c.kind << " " << c.data;
  }
}

// Which JSON shapes a frame takes as its data. Done needs an object but drops its content, so
// {"x":1} comes back as {}, while null is refused. An array is refused even if its element would
// fit a field, as "Hi" would fit text. For artifact_revision any shape goes through untouched,
// null included.
TEST(ChatFrameReadMap, DataShapes) {
  // In the file_saved row b goes in before a and comes out after it, because the tree keeps its
  // members sorted.
  run({
      {"done", "{}", R"({"kind":"done","data":{}})"},
      {"done", R"({"x":1})", R"({"kind":"done","data":{}})"},
      {"done", "null", "invalid type: null, expected struct variant ChatFrame::Done"},
      {"error", R"(["boom"])", "invalid type: sequence, expected struct variant ChatFrame::Error"},
      {"token", R"(["Hi"])", "invalid type: sequence, expected struct variant ChatFrame::Token"},
      {"step_start", "5",
       "invalid type: integer `5`, expected struct variant ChatFrame::StepStart"},
      {"memory_proposal", R"("x")",
       R"(invalid type: string "x", expected struct variant ChatFrame::MemoryProposal)"},
      {"text_retract", "true",
       "invalid type: boolean `true`, expected struct variant ChatFrame::TextRetract"},
      {"cache", "1.5",
       "invalid type: floating point `1.5`, expected struct variant ChatFrame::Cache"},
      {"artifact_revision", "42", R"({"kind":"artifact_revision","data":42})"},
      {"artifact_revision", R"("x")", R"({"kind":"artifact_revision","data":"x"})"},
      {"artifact_revision", "null", R"({"kind":"artifact_revision","data":null})"},
      {"artifact_revision", "[]", R"({"kind":"artifact_revision","data":[]})"},
      {"file_saved", R"({"b":1,"a":{"_gateway_kind":"x"}})",
       R"({"kind":"file_saved","data":{"a":{"_gateway_kind":"x"},"b":1}})"},
  });
}

// Absent and null are separate cases, and fields differ in how they take them. For gatewayKind
// both mean no value. The started flag may be absent, but null is refused, and so are null count
// and null tools in tool_search, whose absence gives 0 and an empty list. The plan member is the
// reverse: it must be present, yet its value may be null.
TEST(ChatFrameReadMap, RequiredOptionalAndDefaultedFields) {
  // Fields without a value are also written in two ways: gatewayKind, args and threadId appear as
  // null, whereas integrations, preview and foldedCount are left out. Names match exactly, so
  // "Text" and "text " with a trailing space count as unknown keys and text is still missing.
  // Accepting null doesn't loosen the type: integrations may be null, but {} is refused because a
  // sequence is expected.
  run({
      {"token", R"({"text":"Hi"})", R"({"kind":"token","data":{"text":"Hi","gatewayKind":null}})"},
      {"token", R"({"text":"Hi","gatewayKind":null})",
       R"({"kind":"token","data":{"text":"Hi","gatewayKind":null}})"},
      {"token", "{}", "missing field `text`"},
      {"token", R"({"text":null})", "invalid type: null, expected a string"},
      {"token", R"({"Text":"a","text ":"b"})", "missing field `text`"},
      {"reasoning", R"({"text":"r"})", R"({"kind":"reasoning","data":{"text":"r"}})"},
      {"reasoning", R"({"text":"r","started":null})", "invalid type: null, expected a boolean"},
      {"reasoning", R"({"text":"r","started":1})", "invalid type: integer `1`, expected a boolean"},
      {"step_start", R"({"toolName":"t","callId":"c"})",
       R"({"kind":"step_start","data":{"toolName":"t","args":null,"callId":"c"}})"},
      {"step_start", R"({"toolName":"t","callId":"c","integrations":null})",
       R"({"kind":"step_start","data":{"toolName":"t","args":null,"callId":"c"}})"},
      {"step_start", R"({"toolName":"t"})", "missing field `callId`"},
      {"plan", R"({"intent":"i"})", "missing field `plan`"},
      {"plan", R"({"intent":"i","plan":null})",
       R"({"kind":"plan","data":{"intent":"i","plan":null,"threadId":null}})"},
      {"question", R"({"questionId":"q","question":"?"})",
       R"({"kind":"question","data":{"questionId":"q","question":"?","options":null}})"},
      {"confirm", R"({"confirmId":"c","summary":"s","preview":null})",
       R"({"kind":"confirm","data":{"confirmId":"c","summary":"s","toolName":null}})"},
      {"confirm", R"({"confirmId":"c","summary":"s","preview":{"k":[1,2.5,-3]}})",
       R"({"kind":"confirm","data":{"confirmId":"c","summary":"s","toolName":null,)"
       R"("preview":{"k":[1,2.5,-3]}}})"},
      {"space_ask", R"({"threadId":"t","conversationId":"c","replayed":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {"agent_working", R"({"agentId":"a","agentName":"n"})", "missing field `threadId`"},
      {"accepted", "{}", R"({"kind":"accepted","data":{"requestId":null}})"},
      {"compaction", R"({"foldedCount":null})", R"({"kind":"compaction","data":{"summary":null}})"},
      {"error", R"({"message":"m","retryable":false})",
       R"({"kind":"error","data":{"message":"m","retryable":false}})"},
      {"tool_search", R"({"query":"q"})",
       R"({"kind":"tool_search","data":{"query":"q","count":0,"tools":[]}})"},
      {"tool_search", R"({"query":"q","tools":null})", "invalid type: null, expected a sequence"},
      {"tool_search", R"({"query":"q","tools":"a"})",
       R"(invalid type: string "a", expected a sequence)"},
      {"tool_search", R"({"query":"q","tools":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {"tool_search", R"({"query":"q","count":null})", "invalid type: null, expected u64"},
      {"step_start", R"({"toolName":"t","callId":"c","integrations":{}})",
       "invalid type: map, expected a sequence"},
  });
}

// Some string fields never cause a refusal: a missing member, null or a value of another type
// reads as the empty string. So {"confirmId":7} gives an empty confirmId, not "7", and an array or
// object for a progress field is dropped the same way. The leniency is per field and stops at
// strings: approved defaults to false when absent, but null is refused.
TEST(ChatFrameReadMap, LenientStrings) {
  run({
      {"confirm_resolved", R"({"confirmId":7})",
       R"({"kind":"confirm_resolved","data":{"confirmId":"","approved":false,"by":""}})"},
      {"confirm_resolved", "{}",
       R"({"kind":"confirm_resolved","data":{"confirmId":"","approved":false,"by":""}})"},
      {"confirm_resolved", R"({"confirmId":"c","by":null,"approved":true})",
       R"({"kind":"confirm_resolved","data":{"confirmId":"c","approved":true,"by":""}})"},
      {"confirm_resolved", R"({"approved":null})", "invalid type: null, expected a boolean"},
      {"progress", R"({"text":5})", R"({"kind":"progress","data":{"toolUseId":"","text":""}})"},
      {"progress", R"({"toolUseId":[1],"text":{"a":"b"}})",
       R"({"kind":"progress","data":{"toolUseId":"","text":""}})"},
      {"memory_proposal", "{}",
       R"({"kind":"memory_proposal","data":{"proposalId":"","initiatorHumanId":"","content":"",)"
       R"("status":"","createdAt":""}})"},
      {"memory_proposal", R"({"status":"open","content":true})",
       R"({"kind":"memory_proposal","data":{"proposalId":"","initiatorHumanId":"","content":"",)"
       R"("status":"open","createdAt":""}})"},
  });
}

// The message depends on how the parser stored the number, not on its mathematical value. A
// negative integer has the right type but the wrong range, so -1 is an "invalid value"; 3.0 and
// 1e3 are whole numbers yet stored as floating point, so they are an "invalid type". A ratio works
// the other way round and takes integers, 1 being written back as 1.0.
TEST(ChatFrameReadMap, Numbers) {
  // The upper limit of keep is 2^64 - 1 = 18446744073709551615, which survives the round trip
  // digit for digit. One more no longer fits an integer, is stored as a double and is refused as
  // floating point 1.8446744073709552e19, not as a value out of range. Strings inside a message
  // are escaped again, as the row with the quote and the line break shows.
  run({
      {"text_retract", R"({"keep":3})", R"({"kind":"text_retract","data":{"keep":3}})"},
      {"text_retract", R"({"keep":18446744073709551615})",
       R"({"kind":"text_retract","data":{"keep":18446744073709551615}})"},
      {"text_retract", R"({"keep":-1})", "invalid value: integer `-1`, expected u64"},
      {"text_retract", R"({"keep":-9223372036854775808})",
       "invalid value: integer `-9223372036854775808`, expected u64"},
      {"text_retract", R"({"keep":3.0})", "invalid type: floating point `3.0`, expected u64"},
      {"text_retract", R"({"keep":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {"text_retract", R"({"keep":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"text_retract", R"({"keep":"3"})", R"(invalid type: string "3", expected u64)"},
      {"text_retract", R"({"keep":"a\"b\n"})", R"(invalid type: string "a\"b\n", expected u64)"},
      {"text_retract", R"({"keep":null})", "invalid type: null, expected u64"},
      {"text_retract", "{}", "missing field `keep`"},
      {"compaction", R"({"foldedCount":-2})", "invalid value: integer `-2`, expected u64"},
      {"cache", R"({"readTokens":1,"writeTokens":2,"ratio":1})",
       R"({"kind":"cache","data":{"readTokens":1,"writeTokens":2,"ratio":1.0}})"},
      {"cache", R"({"readTokens":1,"writeTokens":2,"ratio":-7})",
       R"({"kind":"cache","data":{"readTokens":1,"writeTokens":2,"ratio":-7.0}})"},
      {"cache", R"({"readTokens":1,"writeTokens":2,"ratio":1e-7})",
       R"({"kind":"cache","data":{"readTokens":1,"writeTokens":2,"ratio":1e-7}})"},
      {"cache", R"({"readTokens":1,"writeTokens":2,"ratio":"1"})",
       R"(invalid type: string "1", expected f64)"},
      {"cache", R"({"readTokens":1,"writeTokens":2,"ratio":null})",
       "invalid type: null, expected f64"},
  });
}

// Both spellings of a name lead to the same field, and output and messages use the camel case one.
// Giving both is a duplicate even if the values agree, or if the first is null: null still marks
// the field as given. The duplicate is noticed before the second value is looked at, so
// stopped_reason being 1, which is no string, doesn't change the message.
TEST(ChatFrameReadMap, AliasesAndTheCacheFields) {
  // When several cache fields are absent the message names the first in the order readTokens,
  // writeTokens, ratio, so {"ratio":1} reports readTokens. A wrong type comes before a missing
  // field: read_tokens of 1.5 is reported although ratio is absent too.
  run({
      {"final", R"({"text":"t","usage":{"inputTokens":1,"outputTokens":2},"stopped_reason":"s"})",
       R"({"kind":"final","data":{"text":"t","usage":{"inputTokens":1,"outputTokens":2,)"
       R"("cacheReadTokens":null,"cacheCreationTokens":null},"stoppedReason":"s"}})"},
      {"final",
       R"({"text":"t","usage":[1,2,null,null,9],"stoppedReason":"a","stopped_reason":"b"})",
       "duplicate field `stoppedReason`"},
      {"final", R"({"text":"t","usage":[1,2,null,null,9],"stoppedReason":null,"stopped_reason":1})",
       "duplicate field `stoppedReason`"},
      {"cache", R"({"read_tokens":10,"write_tokens":0,"ratio":1,"other":true})",
       R"({"kind":"cache","data":{"readTokens":10,"writeTokens":0,"ratio":1.0}})"},
      {"cache", R"({"readTokens":1,"read_tokens":1,"writeTokens":2,"ratio":1})",
       "duplicate field `readTokens`"},
      {"cache", R"({"writeTokens":1,"write_tokens":1,"readTokens":2,"ratio":1})",
       "duplicate field `writeTokens`"},
      {"cache", R"({"ratio":1})", "missing field `readTokens`"},
      {"cache", R"({"read_tokens":1,"ratio":1})", "missing field `writeTokens`"},
      {"cache", R"({"read_tokens":1,"writeTokens":1})", "missing field `ratio`"},
      {"cache", R"({"read_tokens":1.5,"writeTokens":1})",
       "invalid type: floating point `1.5`, expected u64"},
  });
}

// Usage may be an object or an array whose positions stand for the fields: input, output, the two
// cache counts and the cost. The array needs exactly five elements, with null allowed in the last
// three only. Too few and too many give different messages: length 2 is measured against the
// struct, length 6 against the sequence. An object may leave out the last three members but not
// inputTokens or outputTokens.
TEST(ChatFrameReadMap, TokenUsage) {
  // The cache counts are written even when null, while costUsdMicros appears only if it has a
  // value. The rows put this piece after inputTokens and outputTokens and add the cost where one
  // was given.
  const std::string four_members = R"("cacheReadTokens":null,"cacheCreationTokens":null)";
  run({
      {"final", R"({"text":"t"})", "missing field `usage`"},
      {"final", R"({"text":"t","usage":null})", "invalid type: null, expected struct TokenUsage"},
      {"final", R"({"text":"t","usage":"u"})",
       R"(invalid type: string "u", expected struct TokenUsage)"},
      {"final", R"({"text":"t","usage":[1,2]})",
       "invalid length 2, expected struct TokenUsage with 5 elements"},
      {"final", R"({"text":"t","usage":[1,2,3,4]})",
       "invalid length 4, expected struct TokenUsage with 5 elements"},
      {"final", R"({"text":"t","usage":[]})",
       "invalid length 0, expected struct TokenUsage with 5 elements"},
      {"final", R"({"text":"t","usage":[1,2,null,null,null,6]})",
       "invalid length 6, expected 5 elements in sequence"},
      {"final", R"({"text":"t","usage":[null,2,null,null,null]})",
       "invalid type: null, expected u64"},
      {"final", R"({"text":"t","usage":[1,2,null,null,null]})",
       R"({"kind":"final","data":{"text":"t","usage":{"inputTokens":1,"outputTokens":2,)" +
           four_members + "}}}"},
      {"final", R"({"text":"t","usage":[1,2,null,null,9]})",
       R"({"kind":"final","data":{"text":"t","usage":{"inputTokens":1,"outputTokens":2,)" +
           four_members + R"(,"costUsdMicros":9}}})"},
      {"final", R"({"text":"t","usage":{"outputTokens":2}})", "missing field `inputTokens`"},
      {"final", R"({"text":"t","usage":{"inputTokens":2}})", "missing field `outputTokens`"},
      {"final", R"({"text":"t","usage":{"inputTokens":1,"outputTokens":2,"cost_usd_micros":3}})",
       R"({"kind":"final","data":{"text":"t","usage":{"inputTokens":1,"outputTokens":2,)" +
           four_members + R"(,"costUsdMicros":3}}})"},
      {"final",
       R"({"text":"t","usage":{"inputTokens":1,"outputTokens":2,"costUsdMicros":3,"cost_usd_micros":3}})",
       "duplicate field `costUsdMicros`"},
  });
}

// Members are taken in the tree's (sorted) order; the first refused one decides.
TEST(ChatFrameReadMap, FirstBadMemberInKeyOrderWins) {
  // In the first row text is written first but sorts after gatewayKind, so the 2 is reported and
  // the 1 is never reached. Missing fields are looked for only after the members present have been
  // read, which is why {"gatewayKind":2} complains about the 2 and not about the absent text.
  // Unknown members such as x and y are passed over whatever they hold.
  run({
      {"token", R"({"text":1,"gatewayKind":2})", "invalid type: integer `2`, expected a string"},
      {"token", R"({"gatewayKind":2})", "invalid type: integer `2`, expected a string"},
      {"final", R"({"usage":null})", "invalid type: null, expected struct TokenUsage"},
      {"token", R"({"text":"a","x":{"deep":[null]},"y":1e300})",
       R"({"kind":"token","data":{"text":"a","gatewayKind":null}})"},
  });
}

}  // namespace
}  // namespace tessary::chat
