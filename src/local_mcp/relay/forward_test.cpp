/*
 * Tests how relayed requests are answered, from the splitting of bodies into frames up to whole
 * requests. ForwardTest stores three records, for the UYAP server, the computer server and an
 * ordinary remote one, and sends requests to them by connection id. forward() runs
 * relay_forward_request to its end and then empties the outbound queue, so a test compares exactly
 * the frames one request produced. The last test spawns its tasks instead, because it needs them
 * to be waiting for a permit.
 */
#include "local_mcp/relay/forward.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/task_handle.hpp"
#include "base/json/reader.hpp"
#include "base/text/base64.hpp"
#include "local_mcp/relay/relay_test_support.hpp"

namespace tessary::local_mcp::relay {
namespace {

using testing::eventually;

TEST(AnswerFrames, BodiesGoIn262144ByteChunksAndAnEmptyBodyHasNone) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;  // decoded sizes of the http_body frames
  };
  // The sizes sit on the edges of the chunking: nothing, one byte, exactly one chunk and one byte
  // more.
  for (const Case& c :
       {Case{0, {}}, Case{1, {1}}, Case{262'144, {262'144}}, Case{262'145, {262'144, 1}}}) {
    SCOPED_TRACE(c.size);
    uyap::BuiltinMcpReply reply{
        200, {{"content-type", "application/json"}}, std::string(c.size, 'x')};
    const auto frames = relay_answer_frames("r", reply);
    // The two extra frames are http_response and http_end, which are sent even for an empty body.
    ASSERT_EQ(frames.size(), c.chunks.size() + 2);
    EXPECT_EQ(frames.front(), R"({"type":"http_response","v":1,"requestId":"r","status":200,)"
                              R"("headers":[["content-type","application/json"]]})");
    EXPECT_EQ(frames.back(), R"({"type":"http_end","v":1,"requestId":"r"})");
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      // Index 0 is the head, so chunk i is frame i + 1.
      auto frame = json::parse(frames[i + 1]);
      ASSERT_TRUE(frame.has_value());
      EXPECT_EQ((*frame)["type"], "http_body");
      auto data = text::base64_decode((*frame)["data"].get<std::string>());
      ASSERT_TRUE(data.has_value());
      EXPECT_EQ(data->size(), c.chunks[i]);
    }
  }
}

// Stands in for the real computer link: it ignores the tool call's arguments, keeps the identity
// it was given and reports success. An unset seen means that no call arrived.
class ScriptedLink : public local_mcp::testing::RecordingLink {
 public:
  std::mutex mutex;
  std::optional<ComputerCallIdentity> seen;
  boost::asio::awaitable<ComputerToolOutcome> tools_call(json::Value,
                                                         ComputerCallIdentity identity) override {
    {
      // The test reads seen from its own thread, so the write takes the lock and lets it go before
      // the coroutine returns.
      std::lock_guard lock(mutex);
      seen = std::move(identity);
    }
    co_return ComputerToolOutcome{json::Value{{"ok", true}}, "ok", "-", {}};
  }
};

class ForwardTest : public testing::RelayFixture {
 protected:
  ForwardTest() {
    state_->computer_link_set(link_);
    ServerRecord uyap;
    uyap.id = "lm_builtin_uyap";
    uyap.url = "builtin://uyap";
    uyap.transport = ServerTransport::kBuiltIn;
    uyap.connection_id = "c_u";
    ServerRecord computer = uyap;
    computer.id = "lm_builtin_computer";
    computer.url = "builtin://computer";
    computer.connection_id = "c_c";
    computer.relay_token = "dr1.org-1.dev-1.k";
    computer.human_id = "person-1";
    // Copied from the UYAP record, not from the computer one, so it has no token or human id. It
    // has a connection id and can be found, which leaves its address as the reason for being
    // refused.
    ServerRecord custom = uyap;
    custom.id = "lm_custom";
    custom.url = "https://mcp.example/";
    custom.transport = ServerTransport::kStreamableHttp;
    custom.connection_id = "c_x";
    set_records({uyap, computer, custom});
  }

  // A missing body and an empty string are different inputs here: only the second goes through the
  // base64 decoder.
  HttpRequestFrame request(std::string connection, std::optional<std::string> body,
                           std::vector<HeaderPair> headers = {}) {
    return HttpRequestFrame{"r", std::move(connection), "POST", std::move(headers),
                            std::move(body)};
  }
  std::vector<std::string> drain() {
    std::vector<std::string> texts;
    while (auto text = outbound_->pop()) texts.push_back(std::move(*text));
    return texts;
  }
  // No seat is passed, so the answer is pushed without the check for an earlier cancel.
  std::vector<std::string> forward(HttpRequestFrame frame) {
    block_on(relay_forward_request(services_, outbound_, limit_, std::move(frame)));
    return drain();
  }
  // The message is put in without JSON escaping, so it must hold no quotes or backslashes.
  static std::string error_of(std::string message) {
    return R"({"type":"http_error","v":1,"requestId":"r","code":"upstream_error","message":")" +
           message + R"("})";
  }

  std::shared_ptr<ScriptedLink> link_ = std::make_shared<ScriptedLink>();
  std::shared_ptr<RelayOutbound> outbound_ = std::make_shared<RelayOutbound>();
  std::shared_ptr<async::AsyncSemaphore> limit_ =
      std::make_shared<async::AsyncSemaphore>(kForwardLimit);
};

TEST_F(ForwardTest, OnlyBuiltInRecordsAreReachable) {
  const std::string initialize =
      text::base64_encode(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  // The remote record is found and turned down by the dispatch, while the unknown connection
  // already fails at the lookup; the relay sees the same text for both.
  EXPECT_EQ(forward(request("c_x", initialize)),
            std::vector<std::string>{error_of("no local server for this connection")});
  EXPECT_EQ(forward(request("c_unknown", initialize)),
            std::vector<std::string>{error_of("no local server for this connection")});
  // All permits are back, so the early returns with an error release theirs too.
  EXPECT_EQ(limit_->available(), kForwardLimit);
}

TEST_F(ForwardTest, BodiesAreStandardBase64WithPadding) {
  // "e30=" would be "{}"; without its padding the text is refused. The decoder's own words follow
  // the prefix, so just the start is compared.
  auto refused = forward(request("c_u", "e30"));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(
      refused[0].rfind(R"({"type":"http_error","v":1,"requestId":"r","code":"upstream_error",)"
                       R"("message":"bad request body encoding: )",
                       0),
      0u)
      << refused[0];
  // An empty body string is an empty body: the server answers 400.
  auto empty = forward(request("c_u", ""));
  // Head, one body chunk and end: the 400 comes from the server as a normal answer, not as an
  // http_error.
  ASSERT_EQ(empty.size(), 3u);
  EXPECT_NE(empty[0].find(R"("status":400)"), std::string::npos);
}

TEST_F(ForwardTest, AnswersComeBackAsResponseBodyAndEnd) {
  auto answer = forward(
      request("c_u", text::base64_encode(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})")));
  // The reply is far below the chunk size, so one http_body frame carries all of it.
  ASSERT_EQ(answer.size(), 3u);
  auto head = json::parse(answer[0]);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ((*head)["status"], 200);
  auto body = json::parse(answer[1]);
  ASSERT_TRUE(body.has_value());
  auto bytes = text::base64_decode((*body)["data"].get<std::string>());
  ASSERT_TRUE(bytes.has_value());
  const std::string reply(bytes->begin(), bytes->end());
  EXPECT_NE(reply.find(R"("serverInfo":{"name":"uyap","version":"0.1.674"})"), std::string::npos);
  EXPECT_EQ(answer[2], R"({"type":"http_end","v":1,"requestId":"r"})");
}

TEST_F(ForwardTest, ComputerCallsGetThePersonAndTheRecordsConnection) {
  sign_in("person-1", "org-1");
  // The tool call is sent without an initialize before it, so the session id is taken straight
  // from the link and passed as a header. This also needs the request's headers to reach the
  // server.
  const std::string session = link_->mcp_session().renew();
  auto answer = forward(
      request("c_c",
              text::base64_encode(
                  R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"snapshot"}})"),
              {{"mcp-session-id", session}}));
  ASSERT_EQ(answer.size(), 3u);
  std::lock_guard lock(link_->mutex);
  ASSERT_TRUE(link_->seen.has_value());
  // The first "person-1" is the signed-in user and the last is the record's human_id; id and token
  // in between come from the computer record.
  EXPECT_EQ(*link_->seen,
            (ComputerCallIdentity{"person-1",
                                  ComputerConnection{"c_c", "dr1.org-1.dev-1.k", "person-1"}}));
}

TEST_F(ForwardTest, TheSeventeenthRequestWaitsAndACancelledWaiterSendsNothing) {
  std::vector<async::AsyncSemaphore::Permit> held;
  // Taking all 16 permits leaves none for the two requests below, so both must queue.
  for (std::size_t i = 0; i < kForwardLimit; ++i) held.push_back(*limit_->try_acquire());
  const std::string ping = text::base64_encode(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  auto waiting = async::TaskHandle::spawn(
      runtime_, [this, frame = request("c_u", ping)]() mutable -> boost::asio::awaitable<void> {
        co_await relay_forward_request(services_, outbound_, limit_, std::move(frame));
      });
  auto cancelled = async::TaskHandle::spawn(
      runtime_, [this, frame = request("c_u", ping)]() mutable -> boost::asio::awaitable<void> {
        co_await relay_forward_request(services_, outbound_, limit_, std::move(frame));
      });
  // Both must be queued before the abort, so that it hits a task that is really waiting for its
  // permit.
  ASSERT_TRUE(eventually([&] { return limit_->waiter_count() == 2; }));
  EXPECT_TRUE(drain().empty());
  cancelled.abort();
  // The aborted task has to be gone before a permit is freed, or the permit could be handed to it
  // and not to the other one.
  ASSERT_TRUE(eventually([&] { return cancelled.is_finished(); }));
  // Destroying one held permit returns it to the semaphore and lets the remaining waiter run.
  held.pop_back();
  ASSERT_TRUE(eventually([&] { return waiting.is_finished(); }));
  // One answer is head, one chunk and end; six frames would mean that the cancelled request had
  // answered as well.
  EXPECT_EQ(drain().size(), 3u);  // the waiter's answer only
}

}  // namespace
}  // namespace tessary::local_mcp::relay
