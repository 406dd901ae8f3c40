/*
 * Tests the download commands from the page's call to the address requested, the bytes returned
 * and the progress messages sent. Most tests route replies on the fake service and invoke a
 * command by name. The progress test instead calls the fetch function directly through fetch_on,
 * because the commands are bound to the system clock and it needs clocks of its own. Two clocks
 * bring out the two conditions for progress: one stands still, the other moves on at each reading.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/manual_clock.hpp"
#include "base/json/reader.hpp"
#include "chat/files/file_fetch.hpp"
#include "chat/files/files_test_support.hpp"

namespace tessary::chat::files {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::err;
using testing::ok;

// Every reading of the monotonic time is 60 ms after the one before, so only the byte count
// holds progress back.
class SteppingClock final : public async::Clock {
 public:
  // The first reading gives 60 ms, the second 120 ms, and so on, however little real time has
  // passed.
  SteadyTime steady_now() const override { return SteadyTime(60ms * ++reads_); }
  SystemTime system_now() const override { return {}; }

 private:
  // The handler is dropped, so a sleep on this clock never ends; the clock fits only code that
  // reads the time without waiting on it.
  void start_sleep(SteadyTime, async::detail::SleepHandler&&) override {}
  // Mutable because steady_now() is const yet has to move the time on.
  mutable std::atomic<int> reads_{0};
};

// A 200 whose body comes in the given pieces without a declared length.
test::Reply chunked(std::vector<std::string> pieces) {
  std::vector<test::BodyPiece> body;
  for (auto& piece : pieces) body.push_back({std::move(piece)});
  return test::Reply::chunks(200, std::move(body));
}

// A reply whose body ends when the connection closes: no length, no chunks.
test::Reply close_delimited(std::string body) {
  test::Reply reply = test::Reply::raw_bytes("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
  return reply;
}

// One progress message as the page receives it; `total` is empty where the message has null.
struct Progress {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
};

class Downloads : public testing::FilesTest {
 protected:
  // Parses the messages received on a channel, in order. Those of earlier downloads on the same id
  // are still included, so a test that uses an id twice must skip the first ones.
  std::vector<Progress> progress(int id) {
    std::vector<Progress> out;
    for (const std::string& text : channel(id)) {
      auto value = json::parse(text);
      EXPECT_TRUE(value.has_value()) << text;
      // The failed expectation has already been recorded; skipping the message avoids indexing a
      // value that is not there.
      if (!value) continue;
      Progress one{(*value)["received"].get<std::uint64_t>(), std::nullopt};
      if (!(*value)["total"].is_null()) one.total = (*value)["total"].get<std::uint64_t>();
      out.push_back(one);
    }
    return out;
  }

  // conversation_file_fetch of c/f with progress on channel 7, timed by `clock`.
  FetchResult fetch_on(async::Clock& clock) {
    // A channel needs a page to send to, so the app's main page serves.
    auto webview = gateway_->app().get_webview("main");
    EXPECT_TRUE(webview);
    shell::Channel progress(*webview, 7);
    // The get() blocks until the coroutine has finished, which is what keeps the local channel and
    // the borrowed clock valid while the fetch uses them.
    return boost::asio::co_spawn(
               gateway_->runtime().make_strand(),
               conversation_file_fetch(gateway_->state(), "c", "f", std::nullopt, &progress, clock),
               boost::asio::use_future)
        .get();
  }
};

// 10,000 bytes are fewer than the 65,536 needed for a message in between, so exactly the opening
// and the closing one are expected. The blank in the id "c 1" has to arrive as "%20".
TEST_F(Downloads, ADeclaredLengthGivesTheFirstAndTheLastProgressAndTheRawBytes) {
  sign_in();
  const std::string body(10'000, 'z');
  route("GET", "/v2/conversations/c%201/files/f/download", test::Reply::text(200, body));

  const auto with = call("chat_download_file",
                         R"({"conversationId":"c 1","fileId":"f","onProgress":"__CHANNEL__:1"})");
  ASSERT_EQ(with.kind, shell::InvokeResponse::Kind::kOkBytes) << with.json_text;
  EXPECT_EQ(with.bytes, bytes_of(body));
  EXPECT_EQ(channel(1), (std::vector<std::string>{R"({"received":0,"total":10000})",
                                                  R"({"received":10000,"total":10000})"}));

  // A null channel is accepted and changes nothing about the bytes.
  const auto without =
      call("chat_download_file", R"({"conversationId":"c 1","fileId":"f","onProgress":null})");
  EXPECT_EQ(without.bytes, bytes_of(body));
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-1");
  // Downloads go out without this header.
  EXPECT_EQ(sent[0].header_count("x-tessary-ui-age"), 0u);
}

// Chunked and close-delimited bodies declare no length, so `total` is null from the first message
// to the last. An empty text reply does declare one, namely 0, and therefore reports a total of 0.
TEST_F(Downloads, WithoutADeclaredLengthTheTotalIsNull) {
  sign_in();
  route("GET", "/v2/runs/r/artifacts/chunked/download", chunked({"ab", "cd", "e"}));
  route("GET", "/v2/runs/r/artifacts/closed/download", close_delimited("xyz"));
  route("GET", "/v2/runs/r/artifacts/empty/download", test::Reply::text(200, ""));

  const auto got = call("chat_download_artifact",
                        R"({"runId":"r","filename":"chunked","onProgress":"__CHANNEL__:1"})");
  EXPECT_EQ(got.bytes, bytes_of("abcde"));
  // The pieces of 2, 2 and 1 bytes add up to 5.
  EXPECT_EQ(channel(1), (std::vector<std::string>{R"({"received":0,"total":null})",
                                                  R"({"received":5,"total":null})"}));
  const auto closed = call("chat_download_artifact",
                           R"({"runId":"r","filename":"closed","onProgress":"__CHANNEL__:2"})");
  EXPECT_EQ(closed.bytes, bytes_of("xyz"));
  EXPECT_EQ(channel(2), (std::vector<std::string>{R"({"received":0,"total":null})",
                                                  R"({"received":3,"total":null})"}));
  const auto empty = call("chat_download_artifact",
                          R"({"runId":"r","filename":"empty","onProgress":"__CHANNEL__:3"})");
  ASSERT_EQ(empty.kind, shell::InvokeResponse::Kind::kOkBytes) << empty.json_text;
  EXPECT_TRUE(empty.bytes.empty());
  // Both messages are sent even though no byte came, so a page can rely on a closing message.
  EXPECT_EQ(channel(3), (std::vector<std::string>{R"({"received":0,"total":0})",
                                                  R"({"received":0,"total":0})"}));
}

// The same body of 8 times 40,000 = 320,000 bytes is fetched twice, once with time held still and
// once with time moving on. The first run shows that bytes alone do not trigger a message, the
// second that messages still keep their distance in bytes.
TEST_F(Downloads, ProgressBetweenTheEndsNeedsBothTheBytesAndTheTime) {
  sign_in();
  // Pieces apart in time, so that they are read one by one.
  std::vector<test::BodyPiece> pieces(8, {std::string(40'000, 'p'), 5ms});
  route("GET", "/v2/conversations/c/files/f/download", test::Reply::chunks(200, pieces));

  // Time stands still: only the first and the last message, whatever the byte count.
  async::ManualClock still;
  auto fetched = fetch_on(still);
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(fetched->size(), 320'000u);
  auto first = progress(7);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].received, 0u);
  EXPECT_EQ(first[1].received, 320'000u);

  // Time always passes: a message whenever 65,536 more bytes came.
  SteppingClock stepping;
  // If pieces are read whole, 40,000 bytes are too few for a message and 80,000 are enough, so
  // messages fall at about every second piece.
  ASSERT_TRUE(fetch_on(stepping).has_value());
  auto all = progress(7);
  // Fatal, since the next line skips two entries.
  ASSERT_GT(all.size(), 4u);
  // The first two messages belong to the run with the clock held still.
  const std::vector<Progress> second(all.begin() + 2, all.end());
  ASSERT_GE(second.size(), 4u);
  EXPECT_EQ(second.front().received, 0u);
  EXPECT_EQ(second.back().received, 320'000u);
  // The last message is left out of the loop: it is sent at the end of the body, however few bytes
  // came since the one before.
  for (std::size_t i = 1; i + 1 < second.size(); ++i) {
    EXPECT_GE(second[i].received - second[i - 1].received, kProgressBytes) << i;
  }
}

// Checks the address each command builds. A width of 0 counts as none and 5000 is lowered to 4096.
// In a file name the blank and the "/" are encoded while "~" stays as it is.
TEST_F(Downloads, WidthsAndSegmentsShapeTheAddress) {
  sign_in();
  // One route answers all the addresses, so a wrong one shows up in the comparison below and not
  // as a missing route.
  service_->add_route(test::RouteMatch::starts_with("GET", "/v2/"), test::Reply::text(200, "ok"));
  struct Case {
    std::string command;
    std::string args;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"chat_download_attachment", R"({"conversationId":"c","attachmentId":"a"})",
       "/v2/chat/attachments/c/a/download"},
      {"chat_download_attachment", R"({"conversationId":"c","attachmentId":"a","width":0})",
       "/v2/chat/attachments/c/a/download"},
      {"chat_download_attachment", R"({"conversationId":"c","attachmentId":"a","width":300})",
       "/v2/chat/attachments/c/a/download?w=300"},
      {"chat_download_file", R"({"conversationId":"c","fileId":"f","width":5000})",
       "/v2/conversations/c/files/f/download?w=4096"},
      {"chat_download_artifact", R"({"runId":"r","filename":"my file/x~y.txt"})",
       "/v2/runs/r/artifacts/my%20file%2Fx~y.txt/download"},
      {"agent_inbox_download_attachment",
       R"({"agentId":"ag","messageId":"m","attachmentId":"a","width":null})",
       "/v2/agents/ag/inbox/messages/m/attachments/a"},
      {"space_thread_download_attachment",
       R"({"spaceId":"s","threadId":"t","attachmentId":"a","onProgress":"__CHANNEL__:4"})",
       "/v2/spaces/s/threads/t/attachments/a/download"},
      {"artifact_download_file", R"({"fileId":"fil_1","width":1})",
       "/v2/artifacts/fil_1/content?w=1"},
  };
  for (const Case& c : cases) {
    const auto got = call(c.command, c.args);
    EXPECT_EQ(got.bytes, bytes_of("ok")) << c.args << " " << got.json_text;
  }
  const auto sent = requests();
  // Calls are made one after the other, so request i belongs to case i; the counts must match
  // before indexing.
  ASSERT_EQ(sent.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(sent[i].target, cases[i].target);
  // Two bytes of body give only the opening and the closing message.
  EXPECT_EQ(channel(4).size(), 2u);
}

// A missing sign-in is answered without a request, whereas the service's refusal comes back with
// its status and body.
TEST_F(Downloads, RefusalsAndMissingSignIn) {
  route("GET", "/v2/chat/attachments/c/a/download", test::Reply::text(404, "no such file"));
  EXPECT_EQ(call("chat_download_attachment", R"({"conversationId":"c","attachmentId":"a"})"),
            err(R"({"kind":"not_initialized"})"));
  EXPECT_TRUE(requests().empty());

  sign_in();
  EXPECT_EQ(call("chat_download_attachment", R"({"conversationId":"c","attachmentId":"a"})"),
            err(R"({"kind":"http","status":404,"body":"no such file"})"));
  // A null token signs out again, and the commands are then back to not_initialized.
  ASSERT_EQ(gateway_->call("gateway_set_auth", R"({"token":null})"), ok("null"));
  EXPECT_EQ(call("chat_download_file", R"({"conversationId":"c","fileId":"a"})"),
            err(R"({"kind":"not_initialized"})"));
  // Only the call answered with 404 reached the service.
  EXPECT_EQ(requests().size(), 1u);
  // The argument check answers before the body runs.
  const auto bad = call("chat_download_file", R"({"conversationId":"c","fileId":"a","width":-1})");
  // -1 does not fit the unsigned width, and the error names the argument at fault.
  EXPECT_EQ(bad.kind, shell::InvokeResponse::Kind::kErr);
  EXPECT_NE(bad.json_text.find("width"), std::string::npos) << bad.json_text;
}

// The limit is inclusive: 5 bytes pass a limit of 5 and 6 do not. A declared length can be refused
// before the body is read, while a chunked body has to be counted as it comes.
TEST_F(Downloads, ThePreviewLimitRefusesALargerBody) {
  sign_in();
  route("GET", "/v2/artifacts/exact/content", test::Reply::text(200, "12345"));
  route("GET", "/v2/artifacts/chunked/content", chunked({"123", "456"}));
  route("GET", "/v2/artifacts/empty/content", test::Reply::text(200, ""));
  // The declared length is one over; the body never comes, so only an unread refusal answers.
  test::Reply declared = test::Reply::text(200, "");
  declared.content_length = 6;
  declared.ending = test::Ending::kHang;
  route("GET", "/v2/artifacts/declared/content", declared);

  EXPECT_EQ(call("artifact_download_file", R"({"fileId":"exact","maxBytes":5})").bytes,
            bytes_of("12345"));
  const std::string refused =
      R"({"kind":"invalid_argument","message":"artifact exceeds the 5-byte preview limit"})";
  EXPECT_EQ(call("artifact_download_file", R"({"fileId":"declared","maxBytes":5})"), err(refused));
  // No length is declared here, and the second piece brings the count from 3 to 6, past the limit
  // of 5.
  EXPECT_EQ(call("artifact_download_file", R"({"fileId":"chunked","maxBytes":5})"), err(refused));
  // The same body passes when no limit is given.
  EXPECT_EQ(call("artifact_download_file", R"({"fileId":"chunked"})").bytes, bytes_of("123456"));
  // A limit of 0 is a real limit and not "none"; an empty body just meets it.
  const auto empty = call("artifact_download_file", R"({"fileId":"empty","maxBytes":0})");
  EXPECT_EQ(empty.kind, shell::InvokeResponse::Kind::kOkBytes) << empty.json_text;
}

// The buffer is reserved for a declared length only up to a bound: a reply that declares a
// terabyte and sends three bytes fails as a cut-off body, not as an allocation the size of the
// claim.
TEST_F(Downloads, ALengthDeclaredFarPastTheBodyFailsAsACutOffBody) {
  sign_in();
  // 1099511627776 is 2 to the power of 40. The connection closes after "abc", far short of that.
  route("GET", "/v2/conversations/c/files/lying/download",
        test::Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n"
                               "Connection: close\r\n\r\nabc"));
  const auto got = call("chat_download_file",
                        R"({"conversationId":"c","fileId":"lying","onProgress":"__CHANNEL__:1"})");
  ASSERT_EQ(got.kind, shell::InvokeResponse::Kind::kErr);
  // The missing rest counts as a network error, so the three bytes that came are not handed over
  // as a complete file.
  EXPECT_NE(got.json_text.find(R"("kind":"network")"), std::string::npos) << got.json_text;
}

}  // namespace
}  // namespace tessary::chat::files
