/*
 * Drives a table of event envelopes through the timeline readers and frame builders and compares
 * the written frame byte for byte with the expected text. frame_of reads the envelope, reads its
 * data as the record the case's route names, then builds and writes a frame. Two small tests cover
 * frames without data and a system entry that gives no frame. The last test feeds the same table
 * to a Python interpreter, so a new row has to satisfy a second JSON reader too.
 */
#include "chat/timeline/thread_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/timeline/entry_frames.hpp"
#include "chat/timeline/stream_delta_frame.hpp"
#include "chat/timeline/timeline_records.hpp"
#include "support/subprocess.hpp"

namespace tessary::chat {
namespace {

// Names the record an envelope's data is read as. frame_of goes by this value and does not look at
// the envelope's "type", so a new case has to keep the two in agreement by hand.
enum class Route { kDelta, kInboxEntry, kReplayEntry, kLifecycle };

struct Case {
  const char* name;
  Route route;
  std::string envelope;  // an event's data
  std::string frame;     // the frame's exact text; empty: the envelope or record does not read
};

// Counts pieces, not bytes: 200 times the two-byte \xc3\xa9 gives 200 characters in 400 bytes. The
// multibyte status note case relies on this to show that the limit of 200 counts characters, as a
// limit in bytes would cut that note in half.
std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(piece);
  return out;
}

// A delta envelope around `frame` (a JSON text) with seq 7 on run r1.
std::string delta(std::string_view frame, std::string_view run = "r1") {
  // The frame goes in without quotes, so the word null becomes a JSON null; the run goes in
  // between quotes, unescaped. The text "plain" shows which fallback was taken: an unknown kind
  // gives a sub_delta with "plain", a hand-off or image partial that fails its checks gives one
  // with an empty text.
  return R"({"type":"stream_delta","ts":"T1","data":{"threadId":"t1","runId":")" +
         std::string(run) + R"(","seq":7,"text":"plain","frame":)" + std::string(frame) + "}}";
}
// The members follow a comma, so the argument must hold at least one; an empty one would leave a
// trailing comma and break the JSON.
std::string tool_start(std::string_view members) {
  return delta(R"({"kind":"tool_start","toolName":"img","toolUseId":"u1",)" + std::string(members) +
               "}");
}
// Left open after ts, so a case adds "}}" or an extra member and then "}}". It fits extras written
// after ts, such as batch and args; external, integrations and native come before runId, so that
// case spells out its whole frame.
const std::string kToolStartHead =
    R"({"kind":"sub_tool_start","data":{"seq":7,"toolName":"img","toolUseId":"u1","runId":"r1","ts":"T1")";
// Like tool_start, needs at least one member after the comma. The fixed values come back in the
// expected frames as entryId "e1" and createdAt "C"; the task and dispatch frames carry just the
// id.
std::string entry(std::string_view members) {
  return R"({"type":"entry","data":{"id":"e1","createdAt":"C",)" + std::string(members) + "}}";
}
// Numbers the references from 0, so images(16) is the exact start of images(20). The case thereby
// proves both the limit of 16 and that the earliest references are kept, in order.
std::string images(int count) {
  std::string list;
  for (int i = 0; i < count; ++i) list += (i ? ",\"att_" : "\"att_") + std::to_string(i) + "\"";
  return list;
}

// The frame for one envelope, as the loops build it; empty when something does not read.
std::string frame_of(const Case& c) {
  auto envelope = timeline_event_read(c.envelope);
  if (!envelope) return {};
  std::optional<ThreadFrame> frame;
  switch (c.route) {
    case Route::kDelta: {
      auto record = stream_delta_read(envelope->data);
      if (!record) return {};
      // The timestamp belongs to the envelope and is not a member of the delta record, so it is
      // stamped on after the frame is built. In the table T1 turns up in tool start and tool
      // finish frames but not in sub_delta, sub_status or sub_reasoning.
      frame = frame_stamp_ts(stream_delta_to_frame(std::move(*record)), envelope->ts);
      break;
    }
    case Route::kLifecycle: {
      auto record = run_lifecycle_read(envelope->data);
      if (!record) return {};
      // lifecycle_data_string gives nothing for a missing, non-string or empty member, which
      // leaves that member out of the frame: a startedAt of "" vanishes while an entryId of "e" is
      // written.
      frame = SubStatus{record->status, record->run_id, lifecycle_data_string(*record, "startedAt"),
                        lifecycle_data_string(*record, "entryId"), std::nullopt};
      break;
    }
    case Route::kInboxEntry:
    case Route::kReplayEntry: {
      auto record = timeline_entry_read(envelope->data);
      if (!record) return {};
      // The order of the branches decides the frame. The entry type alone picks the approval
      // frame, so approval cases need no authorKind; the system builder comes next and may give
      // nothing; whatever is left becomes a message.
      if (record->entry_type == "approval_request") {
        frame = chat_thread_gate_frame(*record);
      } else if (auto system = chat_thread_system_frame(*record)) {
        frame = std::move(*system);
      } else {
        // The inbox builder takes an agent and a thread to fall back on: without authorId and
        // threadId the frame carries "agentA" and "threadT", otherwise the entry's own. The replay
        // builder gets no fallbacks, so its cases show an empty agentId, and a pagesThreadId from
        // homeThreadId or none.
        frame = c.route == Route::kInboxEntry ? inbox_message_frame(*record, "agentA", "threadT")
                                              : replay_message_frame(*record);
      }
      break;
    }
  }
  std::string out;
  // A frame is present here because each route either assigns one or returns early; a new route
  // has to do the same before this dereference.
  thread_frame_write(*frame, out);
  return out;
}

// Built once, on the first call, and shared by the exact comparison and the Python check. The
// expected texts fix the order of members, so moving one in a writer breaks cases here although
// the JSON means the same. Values passed through as raw JSON must come back as source text: 1E5,
// -0, a repeated key and a 23-digit integer stay unchanged.
const std::vector<Case>& cases() {
  // Some rows turn on exact counts. The seven elements ["t","r2",null,3,"hi",null,null] fill the
  // delta record in declaration order, so an eighth is one too many. One space and 499 letters
  // make a prompt of 500 that stays, while 501 letters drop the prompt whole, unlike a status
  // note, which is cut. A quality of 32 characters stays and a size of 33 goes. When nothing in
  // args survives, args itself is left out.
  static const std::vector<Case> kCases = {
      // Envelopes and records.
      {"envelope with white space around", Route::kDelta, " \n" + delta("null") + "\n ",
       R"({"kind":"sub_delta","data":{"seq":7,"text":"plain","runId":"r1"}})"},
      {"text after the envelope", Route::kDelta, delta("null") + " x", ""},
      {"envelope member twice", Route::kDelta,
       R"({"type":"stream_delta","type":"stream_delta","data":{}})", ""},
      {"record member twice inside data makes the record unreadable", Route::kDelta,
       R"({"type":"stream_delta","data":{"threadId":"t","runId":"","seq":1,"seq":2,"text":"x"}})",
       ""},
      {"record as a positional array", Route::kDelta,
       R"({"type":"stream_delta","data":["t","r2",null,3,"hi",null,null]})",
       R"({"kind":"sub_delta","data":{"seq":3,"text":"hi","runId":"r2"}})"},
      {"positional array with an extra element", Route::kDelta,
       R"({"type":"stream_delta","data":["t","r2",null,3,"hi",null,null,1]})", ""},
      {"seq with a fraction", Route::kDelta,
       R"({"type":"stream_delta","data":{"threadId":"t","runId":"","seq":5.0,"text":""}})", ""},
      {"seq with an exponent", Route::kDelta,
       R"({"type":"stream_delta","data":{"threadId":"t","runId":"","seq":5e0,"text":""}})", ""},
      {"negative seq", Route::kDelta,
       R"({"type":"stream_delta","data":{"threadId":"t","runId":"","seq":-4,"text":""}})",
       R"({"kind":"sub_delta","data":{"seq":-4,"text":""}})"},
      {"authorKind null", Route::kInboxEntry, entry(R"("authorKind":null)"), ""},
      {"kind in other letter case", Route::kDelta, delta(R"({"kind":"Status"})"),
       R"({"kind":"sub_delta","data":{"seq":7,"text":"plain","runId":"r1"}})"},

      // Status and lifecycle.
      {"status note cut to 200 characters", Route::kDelta,
       delta(R"({"kind":"status","status":"s","note":")" + repeated("n", 250) + "\"}"),
       R"({"kind":"sub_status","data":{"status":"s","runId":"r1","note":")" + repeated("n", 200) +
           "\"}}"},
      {"status note of 200 multibyte characters kept", Route::kDelta,
       delta(R"({"kind":"status","note":")" + repeated("\xc3\xa9", 200) + "\"}"),
       R"({"kind":"sub_status","data":{"status":"","runId":"r1","note":")" +
           repeated("\xc3\xa9", 200) + "\"}}"},
      {"status keeps an empty run", Route::kDelta, delta(R"({"kind":"status","status":"s"})", ""),
       R"({"kind":"sub_status","data":{"status":"s","runId":""}})"},
      {"lifecycle with an empty startedAt", Route::kLifecycle,
       R"({"type":"run_lifecycle","data":{"runId":"r","status":"running","data":{"startedAt":"","entryId":"e"}}})",
       R"({"kind":"sub_status","data":{"status":"running","runId":"r","entryId":"e"}})"},

      // Reasoning.
      {"reasoning started as a string", Route::kDelta,
       delta(R"({"kind":"reasoning","text":"r","started":"true"})"),
       R"({"kind":"sub_reasoning","data":{"seq":7,"text":"r","runId":"r1"}})"},
      {"reasoning started", Route::kDelta,
       delta(R"({"kind":"reasoning","text":"r","started":true})"),
       R"({"kind":"sub_reasoning","data":{"seq":7,"text":"r","runId":"r1","started":true}})"},
      {"thinking never starts", Route::kDelta,
       delta(R"({"kind":"thinking","text":"r","started":true})", ""),
       R"({"kind":"sub_reasoning","data":{"seq":7,"text":"r"}})"},

      // Tool starts.
      {"batch 1 of 1 dropped", Route::kDelta, tool_start(R"("batch":[1,1])"),
       kToolStartHead + "}}"},
      {"batch of three elements dropped", Route::kDelta, tool_start(R"("batch":[1,2,3])"),
       kToolStartHead + "}}"},
      {"batch 0 of 3 dropped", Route::kDelta, tool_start(R"("batch":{"index":0,"total":3})"),
       kToolStartHead + "}}"},
      {"batch 3 of 3 kept", Route::kDelta, tool_start(R"("batch":[3,3])"),
       kToolStartHead + R"(,"batch":{"index":3,"total":3}}})"},
      {"integrations keep the strings", Route::kDelta,
       tool_start(R"("integrations":["a",1,""],"external":false,"native":true,"detail":"")"),
       R"({"kind":"sub_tool_start","data":{"seq":7,"toolName":"img","toolUseId":"u1","external":false,"integrations":["a",""],"native":true,"runId":"r1","ts":"T1"}})"},
      {"integrations without strings", Route::kDelta, tool_start(R"("integrations":[1,2])"),
       kToolStartHead + "}}"},
      {"image references filtered", Route::kDelta,
       tool_start(
           R"("args":{"images":["att_a","att_a","fil_b","att_/x","img_c",5,"att_"],"size":"","quality":")" +
           repeated("q", 32) + "\"}"),
       kToolStartHead + R"(,"args":{"quality":")" + repeated("q", 32) +
           R"(","images":["att_a","fil_b"]}}})"},
      {"of 20 image references 16 kept", Route::kDelta,
       tool_start(R"("args":{"images":[)" + images(20) + "]}"),
       kToolStartHead + R"(,"args":{"images":[)" + images(16) + "]}}}"},
      {"a prompt of spaces", Route::kDelta,
       tool_start(R"("args":{"prompt":" \u3000 ","size":")" + repeated("s", 33) + "\"}"),
       kToolStartHead + "}}"},
      {"a prompt of 501 characters", Route::kDelta,
       tool_start(R"("args":{"prompt":")" + repeated("p", 501) + "\"}"), kToolStartHead + "}}"},
      {"a prompt of 500 characters kept untrimmed", Route::kDelta,
       tool_start(R"("args":{"prompt":" )" + repeated("p", 499) + "\"}"),
       kToolStartHead + R"(,"args":{"prompt":" )" + repeated("p", 499) + "\"}}}"},
      {"tool start without ts", Route::kDelta,
       R"({"type":"stream_delta","data":{"threadId":"t","runId":"","seq":1,"text":"","frame":{"kind":"tool_start"}}})",
       R"({"kind":"sub_tool_start","data":{"seq":1,"toolName":"","toolUseId":""}})"},

      // Tool finishes and images.
      {"tool finish with a string image and a fractional duration", Route::kDelta,
       delta(
           R"({"kind":"tool_finish","toolUseId":"u","status":"ok","image":"x","durationMs":1.5,"error":"","notRun":false})"),
       R"({"kind":"sub_tool_finish","data":{"seq":7,"toolUseId":"u","status":"ok","notRun":false,"runId":"r1","ts":"T1"}})"},
      {"tool finish with an image object", Route::kDelta,
       delta(R"({"kind":"tool_finish","durationMs":12,"image":{"w":1,"a":2}})"),
       R"({"kind":"sub_tool_finish","data":{"seq":7,"toolUseId":"","status":"","durationMs":12,"image":{"w":1,"a":2},"runId":"r1","ts":"T1"}})"},
      {"image partial with both sources", Route::kDelta,
       delta(
           R"({"kind":"image_partial","toolUseId":"u","index":0,"dataB64":"A","downloadPath":"p"})"),
       R"({"kind":"sub_delta","data":{"seq":7,"text":"","runId":"r1"}})"},
      {"image partial without index", Route::kDelta,
       delta(R"({"kind":"image_partial","toolUseId":"u","dataB64":"A"})"),
       R"({"kind":"sub_delta","data":{"seq":7,"text":"","runId":"r1"}})"},
      {"image partial of index 0", Route::kDelta,
       delta(
           R"({"kind":"image_partial","toolUseId":"u","index":0,"downloadPath":"p","width":3,"mime":""})"),
       R"({"kind":"sub_image_partial","data":{"toolUseId":"u","index":0,"downloadPath":"p","width":3,"runId":"r1"}})"},

      // Hand-offs.
      {"hand-off site with spaces and capitals", Route::kDelta,
       delta(
           R"({"kind":"handoff_ask","handoff":{"reason":"person","site":"  Login.Example.COM ","gateId":"g"},"question":" who? "})"),
       R"({"kind":"sub_handoff","data":{"runId":"r1","gateId":"g","reason":"person","site":"login.example.com","question":"who?"}})"},
      {"hand-off reason with a capital", Route::kDelta,
       delta(R"({"kind":"handoff_ask","handoff":{"reason":"Mfa","site":"a.b","gateId":"g"}})"),
       R"({"kind":"sub_delta","data":{"seq":7,"text":"","runId":"r1"}})"},
      {"hand-off site with an inner space", Route::kDelta,
       delta(R"({"kind":"handoff_ask","handoff":{"reason":"mfa","site":"a b","gateId":"g"}})"),
       R"({"kind":"sub_delta","data":{"seq":7,"text":"","runId":"r1"}})"},
      {"hand-off site of 254 bytes", Route::kDelta,
       delta(R"({"kind":"handoff_ask","handoff":{"reason":"mfa","site":")" + repeated("a", 254) +
             R"(","gateId":"g"}})"),
       R"({"kind":"sub_delta","data":{"seq":7,"text":"","runId":"r1"}})"},
      {"hand-off question dropped for login", Route::kDelta,
       delta(
           R"({"kind":"handoff_ask","runId":"r9","handoff":{"reason":"login","site":"a.b","gateId":"g"},"question":"q"})"),
       R"({"kind":"sub_handoff","data":{"runId":"r9","gateId":"g","reason":"login","site":"a.b"}})"},
      {"hand-off with an empty given gate id", Route::kDelta,
       delta(
           R"({"kind":"handoff_ask","gateId":"","handoff":{"reason":"mfa","site":"a.b","gateId":"g"}})"),
       R"({"kind":"sub_delta","data":{"seq":7,"text":"","runId":"r1"}})"},

      // Other delta kinds.
      {"question options as the service wrote them", Route::kDelta,
       delta(
           R"({"kind":"question","questionId":"q","options":[{"v":1E5,"v":-0},12345678901234567890123]})"),
       R"({"kind":"sub_question","data":{"runId":"r1","questionId":"q","question":"","options":[{"v":1E5,"v":-0},12345678901234567890123],"createdAt":""}})"},
      {"question without options", Route::kDelta, delta(R"({"kind":"question","questionId":"q"})"),
       R"({"kind":"sub_question","data":{"runId":"r1","questionId":"q","question":"","options":null,"createdAt":""}})"},
      {"effort, progress and sandbox", Route::kDelta, delta(R"({"kind":"effort","effort":"high"})"),
       R"({"kind":"sub_effort","data":{"effort":"high"}})"},
      {"progress of a tool", Route::kDelta,
       delta(R"({"kind":"progress","text":"p","toolUseId":"u"})"),
       R"({"kind":"sub_progress","data":{"seq":7,"text":"p","toolUseId":"u","runId":"r1"}})"},
      {"sandbox output", Route::kDelta, delta(R"({"kind":"sandbox","stream":"stdout","text":"o"})"),
       R"({"kind":"sub_sandbox","data":{"seq":7,"stream":"stdout","text":"o","runId":"r1"}})"},

      // Escapes.
      {"a control byte and non-ASCII text", Route::kDelta,
       R"({"type":"stream_delta","data":{"threadId":"t","runId":"","seq":1,"text":"a\u0001\u001f\n\"\\/\u00e9\u2028"}})",
       "{\"kind\":\"sub_delta\",\"data\":{\"seq\":1,\"text\":\"a\\u0001\\u001f\\n\\\"\\\\/"
       "\xc3\xa9\xe2\x80\xa8\"}}"},

      // Entries.
      {"message with progressNotes null and toolCalls null", Route::kInboxEntry,
       entry(
           R"("authorKind":"agent","entryType":"message","payload":{"text":"hi","toolCalls":null,"progressNotes":null,"citations":null,"usage":null,"memoryMarkers":[1],"conversationId":"c","autoRouted":"yes"})"),
       R"({"kind":"sub_message","data":{"entryId":"e1","agentId":"agentA","text":"hi","channel":null,"progressNotes":null,"createdAt":"C","conversationId":"c","pagesThreadId":"threadT","citations":null,"memoryMarkers":[1]}})"},
      {"message values as the service wrote them", Route::kInboxEntry,
       entry(
           R"("authorKind":"agent","entryType":"message","payload":{"toolCalls":[{"name":"b","args":{"z":1,"a":2}}],"usage":{"out":12345678901234567890123,"in":1E5},"citations":{"k":1,"k":-0},"workedMs":-0})"),
       R"({"kind":"sub_message","data":{"entryId":"e1","agentId":"agentA","text":"","channel":null,"toolCalls":[{"name":"b","args":{"z":1,"a":2}}],"createdAt":"C","pagesThreadId":"threadT","usage":{"out":12345678901234567890123,"in":1E5},"workedMs":-0,"citations":{"k":1,"k":-0}}})"},
      {"inbox message of an author on a run", Route::kInboxEntry,
       entry(
           R"("authorKind":"agent","authorId":"b","entryType":"message","runId":"r","channel":"ch","threadId":"t","payload":{"reasoning":"","model":"m","autoRouted":false,"workedMs":5,"threadKey":"k"})"),
       R"({"kind":"sub_message","data":{"entryId":"e1","agentId":"b","text":"","channel":"ch","reasoning":"","createdAt":"C","runId":"r","threadKey":"k","pagesThreadId":"t","model":"m","autoRouted":false,"workedMs":5}})"},
      {"replay message with a string payload", Route::kReplayEntry,
       entry(
           R"("authorKind":"agent","entryType":"message","runId":"r","threadId":null,"homeThreadId":"h","payload":"text")"),
       R"({"kind":"sub_message","data":{"entryId":"e1","agentId":"","text":"","channel":null,"createdAt":"C","pagesThreadId":"h"}})"},
      {"replay message leaves out the run, conversation and markers", Route::kReplayEntry,
       entry(
           R"("authorKind":"agent","entryType":"message","runId":"r","payload":{"conversationId":"c","memoryMarkers":[]})"),
       R"({"kind":"sub_message","data":{"entryId":"e1","agentId":"","text":"","channel":null,"createdAt":"C"}})"},
      {"approval without payload members", Route::kInboxEntry,
       entry(R"("entryType":"approval_request","payload":{"containedRun":"true"})"),
       R"({"kind":"sub_approval","data":{"entryId":"e1","createdAt":"C"}})"},
      {"approval of a contained run", Route::kInboxEntry,
       entry(
           R"("entryType":"approval_request","payload":{"containedRun":true,"gateId":"g","runId":"r","action":1})"),
       R"({"kind":"sub_approval","data":{"entryId":"e1","runId":"r","gateId":"g","containedRun":true,"createdAt":"C"}})"},
      {"task spawned", Route::kInboxEntry,
       entry(
           R"("authorKind":"system","entryType":"system","payload":{"kind":"task_spawned","taskId":"k","agentId":"a"})"),
       R"({"kind":"sub_task","data":{"entryId":"e1","taskId":"k","agentId":"a"}})"},
      {"dispatch failed", Route::kInboxEntry,
       entry(
           R"("authorKind":"system","entryType":"system","payload":{"kind":"mention_dispatch_failed"})"),
       R"({"kind":"sub_dispatch_failed","data":{"entryId":"e1","text":""}})"},
  };
  return kCases;
}

TEST(ThreadFrames, EachEnvelopeGivesItsExactFrame) {
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports each
  // failing case by name.
  for (const Case& c : cases()) EXPECT_EQ(frame_of(c), c.frame) << c.name;
}

// The writer adds to the end of the string without clearing it, so two calls into one string give
// both objects back to back. A frame without members still writes "data" as an empty object.
TEST(ThreadFrames, DoneAndGapAreEmptyObjects) {
  std::string out;
  thread_frame_write(SubDone{}, out);
  thread_frame_write(SubGap{}, out);
  EXPECT_EQ(out, R"({"kind":"sub_done","data":{}}{"kind":"sub_gap","data":{}})");
}

// Kept out of the table because an empty expectation there means that something did not read,
// while this entry reads and just yields no system frame. frame_of would go on to build a message
// from it.
TEST(ThreadFrames, TaskWithoutATaskIdGivesNothing) {
  // Reads the record straight from a literal, without an envelope. The result of RawValue::read is
  // dereferenced unchecked, so the literal has to be valid JSON.
  auto entry = timeline_entry_read(*json::RawValue::read(
      R"({"id":"e","authorKind":"system","entryType":"system","payload":{"kind":"task_spawned"}})"));
  ASSERT_TRUE(entry);
  EXPECT_FALSE(chat_thread_system_frame(*entry));
}

// Python's own reader agrees: an envelope reads exactly when it holds one JSON value whose own
// members are not repeated, and every frame written is JSON.
TEST(ThreadFrames, PythonReadsWhatWeReadAndWrite) {
  // One line per text: a tag, a space and the text as a JSON string. Dumping it as a string
  // escapes its line breaks, so the envelope that starts with " \n" still takes one line and the
  // script can split its input by lines.
  std::string lines;
  for (const Case& c : cases()) {
    // Compares the envelope, not the record inside: data with seq twice, or a seq of 5.0, still
    // gets 1 here, and Python accepts it too. A row whose envelope is valid JSON but has a number
    // as "type" does not belong in the table, as it would get 0 here and be accepted by Python.
    const bool reads = timeline_event_read(c.envelope).has_value();
    lines += (reads ? "1 " : "0 ") + json::Value(c.envelope).dump() + "\n";
    // Rows without a frame are left out, since an empty string is not JSON and json.loads would
    // raise on it.
    if (!c.frame.empty()) lines += "F " + json::Value(c.frame).dump() + "\n";
  }
  // Text after the envelope makes json.loads raise a ValueError, which is how the " x" row comes
  // out as unreadable. The check on the last entry of repeats needs an object as the outermost
  // value, as the table's rows have. An unreadable frame is not caught and ends the script with a
  // traceback.
  const char* script = R"PY(
import json, sys
def envelope_reads(text):
    # The hook sees the outermost object last; only the envelope's own members must not repeat
    # (a value inside "data" keeps its last member).
    repeats = []
    def hook(pairs):
        keys = [k for k, _ in pairs]
        repeats.append(len(keys) != len(set(keys)))
        return dict(pairs)
    try:
        json.loads(text, object_pairs_hook=hook)
    except ValueError:
        return False
    return not repeats[-1]
for line in sys.stdin:
    tag, text = line.split(" ", 1)
    text = json.loads(text)
    if tag == "F":
        json.loads(text)
    elif envelope_reads(text) != (tag == "1"):
        sys.exit("disagree: %r" % text)
print("ok")
)PY";
  const test::ProcessResult result =
      test::run_process("/usr/bin/python3", {"python3", "-c", script}, lines);
  // sys.exit with a string, like an uncaught exception, writes to standard error and ends with
  // status 1, so printing err shows the text the two readers disagree on.
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "ok\n");
}

}  // namespace
}  // namespace tessary::chat
