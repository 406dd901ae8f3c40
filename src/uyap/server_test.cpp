/*
 * Drives the dispatcher as a relay would, one HTTP exchange at a time, and compares statuses,
 * headers and exact body texts. The fixture keeps the uyap state, a recording link and a fake
 * signer across the exchanges of a test, so a session made by one call is there for the next. Most
 * tests therefore call `initialize` first and send the id it returns in a header. A table covers
 * the edge cases of verbs, bodies and sessions, and later tests cover id spelling, call logging
 * and the rewording of tool errors.
 */
#include "uyap/server.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/json/reader.hpp"
#include "local_mcp/local_mcp_test_support.hpp"
#include "support/log_capture.hpp"

namespace tessary::uyap {
namespace {

using boost::asio::awaitable;

// Both records are shared by the tests and const; a test that needs a different one copies it or
// builds its own.
const local_mcp::ServerRecord kComputer = local_mcp::testing::builtin_record("builtin://computer");
const local_mcp::ServerRecord kUyap = local_mcp::testing::builtin_record("builtin://uyap");

// A new fixture is made for each test, so its slots start empty and its counter at 0. The fallback
// session slot is outside it and lasts for the whole process.
class DispatchTest : public ::testing::Test {
 protected:
  // Stops the runtime while the members its coroutines may use still exist.
  ~DispatchTest() override { runtime_.stop(); }

  BuiltinDispatch dispatch(const local_mcp::ServerRecord& record, std::string method,
                           std::string body, HeaderList headers = {}) {
    // The fake signer answers 200 with an empty JSON list and counts its calls, so a test can tell
    // whether the e-sign path was really taken.
    EsignTransport esign =
        [this](const SignerRequest&) -> awaitable<std::expected<SignerReply, std::string>> {
      ++esign_calls_;
      co_return SignerReply{200, "[]"};
    };
    // The coroutine lambda captures nothing: its inputs are parameters, held in the coroutine
    // frame, because the dispatcher only borrows the headers, body and method. The record stays a
    // reference, which is enough since `block_on` waits for the result.
    return runtime_.block_on(
        [](const local_mcp::ServerRecord& record, std::string method, HeaderList headers,
           std::string body, UyapState& uyap, EsignTransport esign,
           ComputerServerContext computer) -> awaitable<BuiltinDispatch> {
          co_return co_await builtin_mcp_dispatch(record, method, headers, body, uyap, esign,
                                                  computer, "0.1.674");
        }(record, std::move(method), std::move(headers), std::move(body), uyap_, std::move(esign),
                                           ComputerServerContext{link_, identity_}));
  }
  BuiltinMcpReply reply(const local_mcp::ServerRecord& record, std::string method, std::string body,
                        HeaderList headers = {}) {
    auto result = dispatch(record, std::move(method), std::move(body), std::move(headers));
    // A result of another kind fails the test here. The default reply returned then has status
    // 200, so a later status check alone would not show the failure.
    auto* reply = std::get_if<BuiltinMcpReply>(&result);
    EXPECT_NE(reply, nullptr);
    return reply ? *reply : BuiltinMcpReply{};
  }
  // A session on the server through "initialize".
  std::string initialize(const local_mcp::ServerRecord& record) {
    auto answer =
        reply(record, "POST", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    EXPECT_EQ(answer.status, 200);
    // The content type comes first and the session second. Any other number of headers gives an
    // empty id instead of an access out of range.
    return answer.headers.size() == 2 ? answer.headers[1].second : "";
  }

  UyapState uyap_;
  local_mcp::testing::RecordingLink recording_;
  // Points at the recording link by default; tests set it to null or to a link of their own before
  // they dispatch.
  local_mcp::ComputerUseLink* link_ = &recording_;
  local_mcp::ComputerCallIdentity identity_{};
  int esign_calls_ = 0;
  // Declared last, so it is destroyed first, before the state and link its work refers to.
  async::Runtime runtime_{2, 1};
};

HeaderList session_header(std::string id, std::string name = "mcp-session-id") {
  // The unrelated header in front makes the lookup pass over an entry that does not match.
  return {{"accept", "application/json"}, {std::move(name), std::move(id)}};
}

TEST_F(DispatchTest, RecordsThatAreNotBuiltInOrNameNoServer) {
  local_mcp::ServerRecord plain = kComputer;
  // Only the transport differs from the computer record, so the url alone does not make a record
  // built in.
  plain.transport = local_mcp::ServerTransport::kStreamableHttp;
  EXPECT_EQ(dispatch(plain, "POST", "{}"), BuiltinDispatch(NotBuiltIn{}));
  EXPECT_EQ(dispatch(local_mcp::testing::builtin_record("builtin://files"), "POST", "{}"),
            BuiltinDispatch(
                BuiltinFailure{"this Tessary build has no built-in server for builtin://files"}));
}

TEST_F(DispatchTest, InitializeAnswersTheServerInfoWithAFreshSession) {
  // The lower-case verb also shows that methods are matched without regard to case.
  auto answer =
      reply(kUyap, "post", R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{}})");
  ASSERT_EQ(answer.headers.size(), 2u);
  EXPECT_EQ(answer.headers[0],
            (std::pair<std::string, std::string>{"content-type", "application/json"}));
  EXPECT_EQ(answer.headers[1].first, "mcp-session-id");
  const std::string& id = answer.headers[1].second;
  // The id is 32 lower-case hex digits with a 4 at index 12, the shape of a random UUID written
  // without hyphens.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id[12], '4');
  // Compared as text, not as parsed JSON, so the byte order of the members is part of what is
  // checked.
  EXPECT_EQ(answer.body,
            R"({"id":"a","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},)"
            R"("protocolVersion":"2025-06-18","serverInfo":{"name":"uyap","version":"0.1.674"}}})");
  EXPECT_NE(initialize(kUyap), id);  // each initialize replaces the session
}

// One row of the table: the request to send after an "initialize", and what must come back. `name`
// becomes part of the test's name, so it has to be unique and made of letters, digits or
// underscores.
struct EdgeCase {
  const char* name;
  bool computer;
  std::string method;
  std::string body;
  bool with_session;  // send the current session id
  std::uint16_t status;
  std::string reply_body;
  bool session_in_reply;
};

class DispatchEdgeTest : public DispatchTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(DispatchEdgeTest, Answers) {
  const EdgeCase& c = GetParam();
  const local_mcp::ServerRecord& record = c.computer ? kComputer : kUyap;
  // Runs for every row, so a 404 in a row without a session header comes from the missing header
  // and not from an empty slot.
  const std::string session = initialize(record);
  auto answer =
      reply(record, c.method, c.body, c.with_session ? session_header(session) : HeaderList{});
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.body, c.reply_body);
  // The session header is last when present, and the emptiness test must come first because
  // `back()` needs an element.
  const bool has_session =
      !answer.headers.empty() && answer.headers.back().first == "mcp-session-id";
  EXPECT_EQ(has_session, c.session_in_reply);
  if (has_session) {
    // The echoed id must be the one made above: none of these requests may renew the session.
    EXPECT_EQ(answer.headers.back().second, session);
  }
}

// Expected bodies used by the rows below. "error" sorts before "id", so it leads, and the id is
// null because these answers are given without reading the message's own.
const std::string kNoStream =
    R"({"error":{"code":-32601,"message":"the built-in server has no server-push stream"},)"
    R"("id":null,"jsonrpc":"2.0"})";
const std::string kNoSession =
    R"({"error":{"code":-32001,"message":"session not found; re-initialize"},"id":null,)"
    R"("jsonrpc":"2.0"})";
const std::string kOnePerPost =
    R"({"error":{"code":-32600,"message":"one JSON-RPC request per POST"},"id":null,)"
    R"("jsonrpc":"2.0"})";

// The rows follow the order of the dispatcher's checks: the verb, the empty body, the parse, then
// the session. An empty uyap batch shows that order: 202 with the session header, 404 without it.
// In "UyapBatch" four elements give two replies, because the message without an id and the bare 7
// get none, and the replies keep the order of the requests. The computer server refuses even a
// batch of one with 400.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatchEdgeTest,
    ::testing::Values(
        EdgeCase{"LowerCaseGet", true, "get", "", true, 405, kNoStream, false},
        EdgeCase{"Put", false, "PUT", "{}", true, 405, "", false},
        EdgeCase{"EmptyBody", true, "Post", "", true, 400,
                 R"({"error":{"code":-32600,"message":"empty body"},"id":null,"jsonrpc":"2.0"})",
                 false},
        EdgeCase{"NotJson", false, "POST", "{", true, 400,
                 R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})",
                 false},
        EdgeCase{"ComputerBatch", true, "POST", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
                 true, 400, kOnePerPost, false},
        EdgeCase{"ComputerObjectWithoutMethod", true, "POST", R"({"id":1})", true, 400, kOnePerPost,
                 false},
        EdgeCase{"NoSessionHeader", true, "POST", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                 false, 404, kNoSession, false},
        EdgeCase{"Ping", true, "POST", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", true, 200,
                 R"({"id":1,"jsonrpc":"2.0","result":{}})", true},
        EdgeCase{"NullIdIsANotification", true, "POST",
                 R"({"jsonrpc":"2.0","id":null,"method":"ping"})", true, 202, "", true},
        EdgeCase{"NullIdToolsCallRunsNothing", true, "POST",
                 R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"act"}})",
                 true, 202, "", true},
        EdgeCase{"ClientResponse", true, "POST", R"({"jsonrpc":"2.0","id":3,"result":{}})", true,
                 202, "", true},
        EdgeCase{
            "UnknownMethod", true, "POST", R"({"jsonrpc":"2.0","id":2,"method":"x/y"})", true, 200,
            R"({"error":{"code":-32601,"message":"unknown method x/y"},"id":2,"jsonrpc":"2.0"})",
            true},
        EdgeCase{"ComputerEsignIsUnknown", true, "POST",
                 R"({"jsonrpc":"2.0","id":2,"method":"tessary/esign_forward"})", true, 200,
                 R"({"error":{"code":-32601,"message":"unknown method tessary/esign_forward"},)"
                 R"("id":2,"jsonrpc":"2.0"})",
                 true},
        EdgeCase{"UyapToolsList", false, "POST",
                 R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", true, 200,
                 R"({"id":1,"jsonrpc":"2.0","result":{"tools":[]}})", true},
        EdgeCase{"UyapToolsCall", false, "POST",
                 R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", true, 200,
                 R"({"error":{"code":-32602,"message":"this server has no tools"},"id":1,)"
                 R"("jsonrpc":"2.0"})",
                 true},
        EdgeCase{"UyapBatch", false, "POST",
                 R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"n"},7,)"
                 R"({"jsonrpc":"2.0","id":2,"method":"tools/list"}])",
                 true, 200,
                 R"([{"id":1,"jsonrpc":"2.0","result":{}},)"
                 R"({"id":2,"jsonrpc":"2.0","result":{"tools":[]}}])",
                 true},
        EdgeCase{"UyapEmptyBatch", false, "POST", "[]", true, 202, "", true},
        EdgeCase{"UyapNotificationsOnly", false, "POST",
                 R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])", true, 202, "",
                 true},
        EdgeCase{"UyapBatchWithoutSession", false, "POST", "[]", false, 404, kNoSession, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DispatchTest, TheSessionHeaderNameIsCaseInsensitiveButItsValueExact) {
  const std::string session = initialize(kComputer);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  EXPECT_EQ(reply(kComputer, "POST", ping, session_header(session, "Mcp-Session-Id")).status, 200);
  std::string upper = session;
  // The cast to unsigned char is needed because `toupper` is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(reply(kComputer, "POST", ping, session_header(upper)).status, 404);
}

TEST_F(DispatchTest, AnInitializeNotificationMakesASession) {
  // With no id there is no result to send, so the header is the only way the client learns of the
  // session.
  auto answer = reply(kComputer, "POST", R"({"jsonrpc":"2.0","method":"initialize"})");
  EXPECT_EQ(answer.status, 202);
  ASSERT_EQ(answer.headers.size(), 1u);
  EXPECT_EQ(answer.headers[0].first, "mcp-session-id");
  // The slot belongs to the link, which shows that the dispatcher used the link's session and not
  // the fallback one.
  EXPECT_EQ(recording_.mcp_session().get(), answer.headers[0].second);
}

TEST_F(DispatchTest, DeleteEndsTheSessionWhateverTheHeaderSays) {
  const std::string session = initialize(kUyap);
  const std::string computer_session = initialize(kComputer);
  // The header names a session that does not exist, yet the reply carries the real one that was
  // ended.
  auto ended = reply(kUyap, "DELETE", "", session_header("other"));
  EXPECT_EQ(ended.status, 200);
  EXPECT_EQ(ended.headers, (HeaderList{{"mcp-session-id", session}}));
  EXPECT_TRUE(ended.body.empty());
  // Nothing is left to take, so the answer is still 200 but names no session.
  auto again = reply(kUyap, "delete", "");
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(again.headers.empty());
  // The other server's session is untouched.
  EXPECT_EQ(recording_.mcp_session().get(), computer_session);
}

TEST_F(DispatchTest, TheComputerServerListsAndCallsThroughTheLink) {
  const std::string session = initialize(kComputer);
  auto tools = reply(kComputer, "POST", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                     session_header(session));
  // The tool list is passed on just as the link gave it, wrapped only in "tools".
  EXPECT_EQ(tools.body,
            R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"inputSchema":{"type":"object"},)"
            R"("name":"list_apps"}]}})");
  auto call =
      reply(kComputer, "POST",
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"snapshot"}})",
            session_header(session));
  // The recording link echoes its input, so this shows that the whole "params" object is handed
  // over and not just the name.
  EXPECT_EQ(call.body, R"({"id":2,"jsonrpc":"2.0","result":{"echo":{"name":"snapshot"}}})");
}

TEST_F(DispatchTest, WithoutALinkTheComputerServerHasNoTools) {
  link_ = nullptr;
  const std::string session = initialize(kComputer);
  // Without a link the session must land in the process-wide slot, where the requests below are
  // then checked.
  EXPECT_EQ(computer_fallback_session().get(), session);
  auto tools = reply(kComputer, "POST", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                     session_header(session));
  EXPECT_EQ(tools.body, R"({"id":1,"jsonrpc":"2.0","result":{"tools":[]}})");
  auto call =
      reply(kComputer, "POST",
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"snapshot"}})",
            session_header(session));
  EXPECT_EQ(call.status, 200);
  // A tool failure is a "result" with "isError" set, not a JSON-RPC "error", so the status and the
  // envelope are those of a success.
  EXPECT_EQ(call.body,
            R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"snapshot is not one of this )"
            R"(server's tools.","type":"text"}],"isError":true}})");
}

TEST_F(DispatchTest, TheEsignMethodGoesFirstAndNeedsNoSession) {
  // No "initialize" comes before this request, and the reply has the content type as its only
  // header.
  auto answer = reply(kUyap, "POST",
                      R"({"jsonrpc":"2.0","id":5,"method":"tessary/esign_forward",)"
                      R"("params":{"op":"certificates"}})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers, (HeaderList{{"content-type", "application/json"}}));
  EXPECT_EQ(answer.body, R"({"id":5,"jsonrpc":"2.0","result":{"body":"[]","status":200}})");
  EXPECT_EQ(esign_calls_, 1);
  // Mentioned only inside params: ordinary handling (here: no session).
  auto ordinary =
      reply(kUyap, "POST",
            R"({"jsonrpc":"2.0","id":6,"method":"ping","params":{"x":"tessary/esign_forward"}})");
  EXPECT_EQ(ordinary.status, 404);
  // The count stays at 1: the substring matched, but the signer was not called.
  EXPECT_EQ(esign_calls_, 1);
}

// Ids go back as their own text: numbers the JSON value would round or re-spell keep their digits,
// in single messages, batches and the e-sign method alike.
TEST_F(DispatchTest, IdsAreEchoedAsTheyWereWritten) {
  const std::string computer = initialize(kComputer);
  const std::string uyap = initialize(kUyap);
  struct Case {
    std::string sent;
    std::string echoed;
  };
  const std::vector<Case> cases = {
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"1e2", "1e2"},
      {"-0", "-0"},
      {"1.50", "1.50"},
      {"7", "7"},
      {R"("a\u0062")", R"("ab")"},
      {R"({"k": [1, 2]})", R"({"k":[1,2]})"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    // The spaces around the colon check that the echoed text is the value alone, without the
    // blanks beside it.
    const std::string ping = R"({"jsonrpc":"2.0", "id" : )" + c.sent + R"(,"method":"ping"})";
    EXPECT_EQ(reply(kComputer, "POST", ping, session_header(computer)).body,
              R"({"id":)" + c.echoed + R"(,"jsonrpc":"2.0","result":{}})");
    // The second element has its own number spelling, 2e0, so a text paired with the wrong message
    // would show.
    EXPECT_EQ(
        reply(kUyap, "POST", "[" + ping + R"(, {"id":2e0,"method":"x"}])", session_header(uyap))
            .body,
        R"([{"id":)" + c.echoed +
            R"(,"jsonrpc":"2.0","result":{}},)"
            R"({"error":{"code":-32601,"message":"unknown method x"},"id":2e0,"jsonrpc":"2.0"}])");
    // An unknown operation is enough here: the error reply is built on the e-sign path and must
    // carry the id in the same way.
    EXPECT_EQ(reply(kUyap, "POST",
                    R"({"jsonrpc":"2.0","id":)" + c.sent +
                        R"(,"method":"tessary/esign_forward","params":{"op":"nope"}})")
                  .body,
              R"({"error":{"code":-32000,"message":"unknown_op"},"id":)" + c.echoed +
                  R"(,"jsonrpc":"2.0"})");
  }
}

// Answers every call with the outcome it is given and keeps the identity it was handed.
class ScriptedLink : public local_mcp::testing::RecordingLink {
 public:
  // Copied out on each call, so a test can change it between calls on the same link.
  local_mcp::ComputerToolOutcome next;
  // Overwritten by each call, so it holds only the latest identity.
  local_mcp::ComputerCallIdentity seen;
  awaitable<local_mcp::ComputerToolOutcome> tools_call(
      json::Value, local_mcp::ComputerCallIdentity identity) override {
    seen = std::move(identity);
    co_return next;
  }
};

struct OutcomeCase {
  std::string name;
  std::string outcome;
  std::string app;
  // True when the link claims to have logged the call itself; the dispatcher must then stay
  // silent.
  bool line_logged;
  std::string line;  // empty: none
};

// The line's duration is the one the call measured on its own clock (an injected one here).
TEST_F(DispatchTest, EachCallHandsOnTheIdentityAndLogsItsOutcomeAndOwnDurationOnce) {
  ScriptedLink scripted;
  link_ = &scripted;
  // Set before the first dispatch; the fixture copies it into the context of every exchange.
  identity_ = {"person-1", local_mcp::ComputerConnection{"dc_1", "dr1.o.d.k", "person-1"}};
  const std::string session = initialize(kComputer);
  const std::string prefix = "INFO app_lib::computer::tools: computer: ";
  // "Snapshot" differs from a known tool only in its capital letter and is therefore logged as
  // "unknown". The last row has no line because the outcome says one was already written.
  const std::vector<OutcomeCase> cases = {
      {"snapshot", "ok", "notepad.exe", false, "tool=snapshot app=notepad.exe outcome=ok ms=1500"},
      {"mouse_click", "stopped", "-", false, "tool=mouse_click app=- outcome=stopped ms=1500"},
      {"computer", "sidecar_error", "-", false,
       "tool=computer app=- outcome=sidecar_error ms=1500"},
      {"Snapshot", "unknown_tool", "-", false, "tool=unknown app=- outcome=unknown_tool ms=1500"},
      {"act", "refused", "-", true, ""},  // the attendance refusal logged its own line
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The 1500 ms are given, not measured, so the expected line can hold an exact number.
    scripted.next = {tool_error_result("no"), c.outcome, c.app, std::chrono::milliseconds(1500),
                     c.line_logged};
    // Made anew for each case and after `initialize`, so the count below covers one call only.
    test::LogCapture capture({std::string(kComputerToolsLogTarget)});
    auto call = reply(kComputer, "POST",
                      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" +
                          c.name + R"("}})",
                      session_header(session));
    EXPECT_EQ(call.status, 200);
    EXPECT_EQ(call.body, R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"no",)"
                         R"("type":"text"}],"isError":true}})");
    // The identity must reach the link unchanged, also for a name that is not a known tool.
    EXPECT_EQ(scripted.seen, identity_);
    const auto lines = capture.lines();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      // Must be an ASSERT: with no line captured, reading `lines[0]` would be out of range.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], prefix + c.line);
    }
  }
}

TEST(McpReply, ToolErrorResultRewordsTheApprovalMarker) {
  // Two markers in one text, the second at its very end, check that the search goes on after the
  // first and copes with an empty rest. The colon belongs to the marker, so it disappears as well.
  EXPECT_EQ(tool_error_result("computer_needs_approval: ask; computer_needs_approval:").dump(),
            R"({"content":[{"text":"computer needs approval ask; computer needs approval",)"
            R"("type":"text"}],"isError":true})");
}

}  // namespace
}  // namespace tessary::uyap
