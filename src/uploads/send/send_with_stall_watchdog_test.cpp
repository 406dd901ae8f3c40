/*
 * Checks the tick arithmetic and the piece stream alone, then whole uploads over real connections
 * to a fake service. Two kinds of time are in play: the stall windows follow the manual clock,
 * while network traffic needs real waiting. Each timed test therefore lets the connection settle
 * first, then advances the clock to just short of a window and expects no result, then past it and
 * expects the error. The fixture shares its progress record with the send, which lets tests see
 * how far the body has gone.
 */
#include "uploads/send/send_with_stall_watchdog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/async/manual_clock.hpp"
#include "base/async/run_until_idle.hpp"
#include "base/async/test_support.hpp"
#include "net/http/client_harness.hpp"
#include "net/http/client_profile.hpp"
#include "support/fake_service/fake_service.hpp"

namespace tessary::uploads::send {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::RouteMatch;
using Result = std::expected<SentAnswer, gateway::GatewayError>;

// A quarter of the 45 s progress window; the stall tests move the clock in these steps.
constexpr auto kTick = 11250ms;

TEST(StallWatchTick, IsAQuarterOfTheShorterWindowAndAtLeast10ms) {
  struct Case {
    std::chrono::milliseconds progress, head;
    async::Clock::Duration tick;
  };
  // The second case shows that the head window can be the shorter one. The third reaches 10 ms by
  // division, and the fourth would be 5 ms without the lower bound.
  for (const Case& c : {Case{45s, 300s, kTick}, Case{400ms, 100ms, 25ms}, Case{40ms, 1s, 10ms},
                        Case{20ms, 1s, 10ms}}) {
    StallPolicy policy;
    policy.progress_window = c.progress;
    policy.answer_head_window = c.head;
    EXPECT_EQ(stall_watch_tick(policy), c.tick) << c.progress.count() << " " << c.head.count();
  }
}

TEST(PieceStream, LendsTheBodyInPiecesAndCountsEachOneTaken) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;
  };
  for (const Case& c : {Case{0, {}}, Case{262'144, {262'144}}, Case{262'145, {262'144, 1}}}) {
    SCOPED_TRACE(c.size);
    async::ManualClock clock;
    auto body = std::make_shared<const std::vector<std::uint8_t>>(c.size, 7);
    auto progress = std::make_shared<SendProgress>(clock);
    // Time passes before the first piece, so the age at the end tells whether a piece was taken: 0
    // s if so, and still 5 s for the empty body.
    clock.advance(5s);
    auto stream = piece_stream(body, progress, StallPolicy{}.piece_size);
    EXPECT_EQ(stream.size, c.size);
    boost::asio::io_context io;
    std::vector<std::size_t> lent;
    async::testing::start(io, [&]() -> boost::asio::awaitable<void> {
      while (auto piece = co_await stream.next_borrowed()) {
        // Every piece before the current one was full, so their count times the piece size is this
        // piece's offset.
        EXPECT_EQ(static_cast<const void*>(piece->data()), body->data() + lent.size() * 262'144)
            << "lent from the body itself";
        lent.push_back(piece->size());
      }
    });
    async::run_until_idle(io);
    EXPECT_EQ(lent, c.pieces);
    EXPECT_EQ(progress->bytes_handed_over(), c.size);
    EXPECT_EQ(progress->since_last_piece(), c.pieces.empty() ? 5s : 0s);
  }
}

// The real client against the fake service; the watch runs on a manual clock that only the
// test moves, so the windows of minutes pass in an instant.
class StallWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::FakeServiceOptions options;
    // A small receive buffer makes the connection fill up soon after the service stops reading, so
    // the client cannot hand over the whole body.
    options.receive_buffer_bytes = 16 << 10;
    auto service = test::FakeService::start(options);
    ASSERT_TRUE(service.has_value()) << service.error();
    service_ = std::move(*service);
  }

  std::future<std::optional<Result>> start(std::size_t body_size) {
    net::http::Request request;
    request.method = "POST";
    request.url = service_->url("/upload");
    request.headers = {{"content-type", "application/octet-stream"}};
    net::http::Client& client = harness_.client(net::http::request_client_profile(), *service_);
    return harness_.start(send_with_stall_watchdog(
        client, std::move(request), std::vector<std::uint8_t>(body_size, 'u'), progress_, {}));
  }

  // Waits for the client to stop taking pieces: the connection is full or the body is out.
  std::uint64_t settled_bytes() {
    std::uint64_t seen = progress_->bytes_handed_over();
    // Settled means three looks in a row, 100 ms apart, with the same count. A count of zero does
    // not qualify, or a slow connect would pass for a full connection; so an empty body would
    // never settle.
    for (int still = 0; still < 3;) {
      std::this_thread::sleep_for(100ms);
      const std::uint64_t now = progress_->bytes_handed_over();
      still = now == seen && now > 0 ? still + 1 : 0;
      seen = now;
    }
    return seen;
  }

  void advance(async::Clock::Duration duration) {
    clock_.advance(duration, [&] { clock_.wait_woken(); });
  }

  static bool ready(const std::future<std::optional<Result>>& result,
                    std::chrono::milliseconds wait) {
    return result.wait_for(wait) == std::future_status::ready;
  }

  // Takes the future's value, so it can be called once per result. An empty optional also reads as
  // "no error".
  static std::string error_of(std::future<std::optional<Result>>& result) {
    auto value = result.get();
    if (!value || value->has_value()) return "no error";
    return gateway::gateway_error_serialize(value->error());
  }

  std::unique_ptr<test::FakeService> service_;
  async::ManualClock clock_;
  std::shared_ptr<SendProgress> progress_ = std::make_shared<SendProgress>(clock_);
  net::http::ClientHarness harness_;  // after the service: destroyed first
};

TEST_F(StallWatchdogTest, AReaderThatStopsFailsAtTheFirstTickPastTheProgressWindow) {
  Reply stopped;
  stopped.send_head = false;
  stopped.ending = test::Ending::kHang;
  // The service takes 64 KiB of the 4 MiB and then holds the connection open without reading or
  // answering, so nothing but the watch can end the send.
  stopped.stop_reading_after = 64 << 10;
  service_->add_route(RouteMatch::exact("POST", "/upload"), stopped);
  constexpr std::size_t kBody = 4 << 20;
  auto result = start(kBody);

  EXPECT_LT(settled_bytes(), kBody) << "the connection must hold the body back";
  advance(4 * kTick);  // 45 s without a piece is not yet more than 45 s
  EXPECT_FALSE(ready(result, 200ms));
  // The fifth tick brings the age to 56.25 s, the first wake past the window.
  advance(kTick);
  ASSERT_TRUE(ready(result, 10s));
  EXPECT_EQ(error_of(result), R"({"kind":"network","message":"the upload stalled"})");
}

TEST_F(StallWatchdogTest, TheAnswerHeadMayTakeUpTo300sAfterTheWholeBody) {
  for (const bool in_time : {true, false}) {
    SCOPED_TRACE(in_time ? "in time" : "too late");
    std::promise<void> answer;
    // Shared because the route's handler is a copyable callable that holds the future by value.
    auto answered = answer.get_future().share();
    // Each round needs a service without the earlier route and requests, so the old one is
    // destroyed and SetUp run again by hand.
    service_ = nullptr;
    SetUp();
    service_->add_route(RouteMatch::exact("POST", "/upload"),
                        [answered](const test::RequestRecord&) {
                          answered.wait();
                          return Reply::text(201, "stored");
                        });
    // The record of the first round has already counted 300,000 bytes, and the clock is never set
    // back; a new record starts at zero bytes and the current time.
    progress_ = std::make_shared<SendProgress>(clock_);
    auto result = start(300'000);
    EXPECT_EQ(settled_bytes(), 300'000u);

    // Both waits are far beyond the 45 s progress window, which shows that it no longer applies
    // once the whole body is out.
    advance(in_time ? 200s : 26 * kTick);  // 292.5 s
    EXPECT_FALSE(ready(result, 100ms));
    if (!in_time) {
      advance(kTick);  // 303.75 s
      ASSERT_TRUE(ready(result, 10s));
      EXPECT_EQ(error_of(result), R"({"kind":"network","message":"the upload stalled"})");
      // The handler is still blocked on this promise, so it is released before the service is torn
      // down.
      answer.set_value();
      continue;
    }
    answer.set_value();
    ASSERT_TRUE(ready(result, 10s));
    auto value = result.get();
    ASSERT_TRUE(value && value->has_value());
    EXPECT_EQ((*value)->status, 201);
    EXPECT_EQ((*value)->body, "stored");
    const auto record = service_->requests().at(0);
    EXPECT_EQ(record.header("content-length"), "300000");
    EXPECT_TRUE(record.body_complete);
  }
}

TEST_F(StallWatchdogTest, AnAnswerBodyNotReadWithin60sHasStalled) {
  // The head and one piece arrive and then nothing, so the send has won its race and the window
  // for the answer body is the one that runs out.
  Reply trickle = Reply::chunks(200, {{"first part", 0ms}});
  trickle.ending = test::Ending::kHang;
  service_->add_route(RouteMatch::exact("POST", "/upload"), trickle);
  auto result = start(10);
  ASSERT_TRUE(async::testing::eventually([&] { return service_->requests().size() == 1; }));
  std::this_thread::sleep_for(500ms);  // the head reaches the client

  // The two steps add up to 59 s and 61 s, on either side of the 60 s window. The clock must not
  // move before the head has arrived, since the window starts then.
  advance(59s);
  EXPECT_FALSE(ready(result, 100ms));
  advance(2s);
  ASSERT_TRUE(ready(result, 10s));
  EXPECT_EQ(error_of(result), R"({"kind":"network","message":"the answer stalled"})");
}

TEST_F(StallWatchdogTest, AnyStatusIsTheCallersToJudge) {
  service_->add_route(RouteMatch::exact("POST", "/upload"), Reply::text(500, "it broke"));
  auto result = start(0);
  ASSERT_TRUE(ready(result, 10s));
  auto value = result.get();
  ASSERT_TRUE(value && value->has_value()) << gateway::gateway_error_serialize(value->error());
  EXPECT_EQ((*value)->status, 500);
  EXPECT_EQ((*value)->body, "it broke");
  // An empty body is still announced with an explicit length of zero.
  EXPECT_EQ(service_->requests().at(0).header("content-length"), "0");
}

TEST_F(StallWatchdogTest, AnAnswerWithoutEndIsCutAtTheLimitWithoutWaiting) {
  // The service sends 4096 bytes more than the limit and never ends the body. The manual clock
  // stands still here, so no window could rescue a reader that waited for the end.
  Reply endless = Reply::chunks(200, {{std::string(kAnswerBodyLimit + 4096, 'x'), 0ms}});
  endless.framing = test::Framing::kChunked;
  endless.ending = test::Ending::kHang;
  service_->add_route(RouteMatch::exact("POST", "/upload"), endless);
  auto result = start(0);
  ASSERT_TRUE(ready(result, 10s)) << "the answer was read on past what can matter";
  auto value = result.get();
  ASSERT_TRUE(value && value->has_value()) << gateway::gateway_error_serialize(value->error());
  EXPECT_EQ((*value)->body, std::string(kAnswerBodyLimit, 'x'));
}

TEST_F(StallWatchdogTest, AClientFailureIsANetworkError) {
  const std::string url = service_->url("/upload");
  // The URL is taken first and the service stopped after, so the request goes to a port where the
  // service no longer listens.
  service_->stop();
  net::http::Request request;
  request.method = "POST";
  request.url = url;
  // Uses the overload that takes a clock and makes its own progress record.
  auto result = harness_.start(
      send_with_stall_watchdog(harness_.client(net::http::request_client_profile(), *service_),
                               std::move(request), std::vector<std::uint8_t>(5, 'u'), clock_));
  ASSERT_TRUE(ready(result, 10s));
  const std::string error = error_of(result);
  // Just the kind and the start of the message field are compared, because the rest is the
  // client's own error text.
  EXPECT_EQ(error.rfind(R"({"kind":"network","message":")", 0), 0u) << error;
}

}  // namespace
}  // namespace tessary::uploads::send
