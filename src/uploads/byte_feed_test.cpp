/*
 * Drives webview_bytes_await and uploads_feed against each other on one io_context with a
 * hand-moved clock, so no test sleeps or depends on thread timing. The fixture starts a wait,
 * records the need events it emits, and answers them through the real feed command. Each step runs
 * the context until idle, after which the recorded events, the result and the manager's map can be
 * checked directly.
 */
#include "uploads/byte_feed.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/async/manual_clock.hpp"
#include "base/async/run_until_idle.hpp"
#include "base/async/test_support.hpp"
#include "platform/headless/counting_power.hpp"

namespace tessary::uploads {
namespace {

using namespace std::chrono_literals;
using Result = std::expected<shell::Bytes, gateway::GatewayError>;

// Builds the expected error text with the production serializer, so the tests compare messages
// without repeating the JSON form.
std::string invalid(std::string_view message) {
  return gateway::gateway_error_serialize(
      gateway::GatewayError::invalid_argument(std::string(message)));
}

// One job waiting for web-view bytes and the feed that answers it. The failure table makes a
// fresh one per case.
struct Feed {
  Feed() : Feed(async::make_cancel_signal()) {}
  // The signal arrives as a pair because its two halves go to different members: the sender stays
  // with the test, the receiver moves into the job.
  explicit Feed(std::pair<async::CancelSender, async::CancelReceiver> signal)
      : cancel_(std::move(signal.first)),
        job_{"job-1", manager_,
             [this](const UploadProgressEvent& event) {
               needs_.push_back(std::get<NeedEvent>(event));
             },
             std::move(signal.second), send::StallPolicy{}} {}

  // Returns once the wait can go no further without outside help. An empty result_ afterwards
  // means that it is still waiting for a piece, the clock or a cancel.
  void await_bytes(std::uint64_t offset, std::uint64_t length) {
    async::testing::start(io_, [this, offset, length]() -> boost::asio::awaitable<void> {
      result_ = co_await webview_bytes_await(job_, offset, length);
    });
    async::run_until_idle(io_);
  }

  // The feed command's reply: its JSON text, or "error " and the error's.
  std::string feed(shell::Bytes bytes, std::string meta) {
    std::string reply;
    async::testing::start(io_, [&]() -> boost::asio::awaitable<void> {
      shell::Headers headers{{"x-tessary-upload", meta}};
      shell::Payload payload = shell::Payload::bytes(std::move(bytes));
      auto outcome = co_await uploads_feed(std::move(payload), std::move(headers), manager_);
      reply = outcome ? outcome->json_text : "error " + outcome.error();
    });
    async::run_until_idle(io_);
    return reply;
  }
  std::string feed_need(std::size_t index, std::uint64_t length) {
    // The fill letter follows the index ('a' for piece 0, 'c' for piece 2), so the joined buffer
    // shows which piece landed where.
    return feed(shell::Bytes(length, static_cast<std::uint8_t>('a' + index)),
                R"({"jobId":"job-1","seq":)" + std::to_string(needs_.at(index).seq) + "}");
  }

  // Declaration order matters: manager_ is built from clock_ and power_, and job_ copies manager_,
  // so each must come after what it uses.
  boost::asio::io_context io_;
  async::ManualClock clock_;
  platform::CountingPower power_;
  std::shared_ptr<UploadManager> manager_ = std::make_shared<UploadManager>(clock_, power_);
  async::CancelSender cancel_;
  WebviewJob job_;
  std::vector<NeedEvent> needs_;
  // Two layers: the optional is empty while the wait runs, and the expected inside tells bytes
  // from an error.
  std::optional<Result> result_;
};

// Feed is a base and not the fixture itself, so that the failure table can also create it as a
// plain object.
class ByteFeedTest : public ::testing::Test, public Feed {};

TEST_F(ByteFeedTest, ALargeRangeIsPulledInPiecesOfAtMost8MiBOneAfterTheOther) {
  constexpr std::uint64_t kMiB = 1 << 20;
  // A start other than zero shows that the numbers come from the manager's counter: the three
  // pieces get 41, 42 and 43.
  manager_->piece_counter = 41;
  await_bytes(1000, 20 * kMiB);
  ASSERT_EQ(needs_.size(), 1u) << "the next piece is asked only once this one came";
  EXPECT_EQ(feed_need(0, 8 * kMiB), "null");
  ASSERT_EQ(needs_.size(), 2u);
  // The array form of the header names the piece too.
  EXPECT_EQ(feed(shell::Bytes(8 * kMiB, 'b'), R"(["job-1",)" + std::to_string(needs_[1].seq) + "]"),
            "null");
  ASSERT_EQ(needs_.size(), 3u);
  // 16 of the 20 MiB are in, and a partial buffer must not be handed out.
  EXPECT_FALSE(result_.has_value());
  EXPECT_EQ(feed_need(2, 4 * kMiB), "null");

  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
      {1000, 8 * kMiB}, {1000 + 8 * kMiB, 8 * kMiB}, {1000 + 16 * kMiB, 4 * kMiB}};
  for (std::size_t i = 0; i < needs_.size(); ++i) {
    EXPECT_EQ(needs_[i].seq, 41 + i);
    EXPECT_EQ(needs_[i].offset, expected[i].first);
    EXPECT_EQ(needs_[i].len, expected[i].second);
  }
  ASSERT_TRUE(result_ && result_->has_value());
  const shell::Bytes& bytes = **result_;
  ASSERT_EQ(bytes.size(), 20 * kMiB);
  EXPECT_EQ(bytes.front(), 'a');
  // The first byte of the second piece, which proves that the pieces were joined without a gap or
  // overlap.
  EXPECT_EQ(bytes[8 * kMiB], 'b');
  EXPECT_EQ(bytes.back(), 'c');
  EXPECT_TRUE(manager_->pending_pieces.empty());
}

TEST_F(ByteFeedTest, AnEmptyRangeAsksNothing) {
  // With length 0 the end equals the offset, so the wait finishes without an event and without a
  // feed.
  await_bytes(5, 0);
  EXPECT_TRUE(needs_.empty());
  ASSERT_TRUE(result_ && result_->has_value());
  EXPECT_TRUE((*result_)->empty());
}

// Every way a wait ends without its piece, and that the piece can no longer be fed after it.
TEST_F(ByteFeedTest, AFailedWaitLeavesNothingToFeed) {
  struct Case {
    const char* name;
    std::function<void(Feed&)> act;
    std::string error;
  };
  // In the wrong-length case the feed itself still answers null, because the size is checked on
  // the waiting side and only the wait fails.
  const std::vector<Case> cases = {
      {"wrong length", [](Feed& t) { EXPECT_EQ(t.feed_need(0, 100), "null"); },
       "a piece of 100 bytes, wanted 200"},
      {"cancelled", [](Feed& t) { t.cancel_.cancel(); }, "cancelled"},
      {"deadline",
       [](Feed& t) {
         // Stops 1 ms short of the default policy's 120 s to pin the deadline from both sides; the
         // last millisecond then ends the wait.
         t.clock_.advance(120s - 1ms);
         async::run_until_idle(t.io_);
         EXPECT_FALSE(t.result_.has_value()) << "before the deadline";
         t.clock_.advance(1ms);
       },
       "the webview did not hand over the file's bytes"},
      {"sign-out",
       [](Feed& t) {
         // The clock stands still in this case, so the error comes from the piece channel ending
         // without bytes and not from the deadline. The context runs before `roots` leaves scope,
         // as the coroutine refers to it.
         SetUploadRoots roots;
         async::testing::start(t.io_, [&]() -> boost::asio::awaitable<void> {
           co_await uploads_cancel_all(*t.manager_, roots, false);
         });
         async::run_until_idle(t.io_);
       },
       "the webview did not hand over the file's bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feed t;
    t.await_bytes(0, 200);
    ASSERT_EQ(t.needs_.size(), 1u);
    c.act(t);
    // The action only triggers the ending; the waiting coroutine needs this run to notice it and
    // clean up.
    async::run_until_idle(t.io_);
    ASSERT_TRUE(t.result_.has_value());
    ASSERT_FALSE(t.result_->has_value());
    EXPECT_EQ(gateway::gateway_error_serialize(t.result_->error()), invalid(c.error));
    EXPECT_TRUE(t.manager_->pending_pieces.empty());
    // No timer may outlive the wait that armed it.
    EXPECT_EQ(t.clock_.pending_sleeps(), 0u);
    EXPECT_EQ(t.feed_need(0, 200), "error " + invalid("no upload is waiting for that piece"));
  }
}

TEST_F(ByteFeedTest, TheFeedRefusesWhatItCannotPlace) {
  await_bytes(0, 3);
  ASSERT_EQ(needs_.size(), 1u);
  const std::string seq = std::to_string(needs_[0].seq);
  const std::string nothing_waits = "error " + invalid("no upload is waiting for that piece");
  // Job id and sequence number must both match: this feed has the right job with the next number,
  // the one after it the right number with another job.
  EXPECT_EQ(feed({1, 2, 3}, R"({"jobId":"job-1","seq":)" + std::to_string(needs_[0].seq + 1) + "}"),
            nothing_waits);
  EXPECT_EQ(feed({1, 2, 3}, R"({"jobId":"job-2","seq":)" + seq + "}"), nothing_waits);
  // Valid JSON, but a line break in the header value makes the feed treat the header as missing.
  EXPECT_EQ(feed({1, 2, 3}, "{\"jobId\":\"job-1\",\n\"seq\":" + seq + "}"),
            "error " + invalid("missing x-tessary-upload header"));
  const std::string no_seq = feed({1, 2, 3}, R"({"jobId":"job-1"})");
  // Compares only the start of the message, since the JSON reader may add more after the field
  // name.
  EXPECT_EQ(no_seq.rfind(R"(error {"kind":"serialization","message":"missing field `seq`)", 0), 0u)
      << no_seq;
  EXPECT_FALSE(result_.has_value()) << "refused feeds leave the wait alone";

  // An unknown member does not spoil the header, and the wait still takes its three bytes after
  // four refusals.
  EXPECT_EQ(feed({1, 2, 3}, R"({"jobId":"job-1","seq":)" + seq + R"(,"extra":true})"), "null");
  ASSERT_TRUE(result_ && result_->has_value());
  EXPECT_EQ(**result_, (shell::Bytes{1, 2, 3}));
  // The same feed again is refused, because the first one used up the sender.
  EXPECT_EQ(feed({1, 2, 3}, R"({"jobId":"job-1","seq":)" + seq + "}"), nothing_waits);
}

}  // namespace
}  // namespace tessary::uploads
