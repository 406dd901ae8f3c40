/*
 * Drives the HTTP client against a fake service running in the same process and checks both sides:
 * the response or error the client gave, and the requests and connections the service logged. A
 * test adds its routes, makes a client, runs a coroutine on the harness's context while the test
 * thread waits, and then compares. Limits and cancels run on real timers, so the upper time bounds
 * are loose. Where a test ends with a count of easy handles, zero shows that no finished, failed
 * or abandoned transfer was left behind.
 */
#include "net/http/client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http/client_harness.hpp"
#include "support/fake_service/fake_service.hpp"

namespace tessary::net::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Ending;
using test::FakeService;
using test::Reply;
using test::RequestRecord;
using test::RouteMatch;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Suspends only the calling coroutine, on its own executor. Blocking the thread instead would also
// stop the context that drives the client's transfers.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Sends and reads the whole body; the pair is what the test looks at.
struct Outcome {
  // Kept beside the body so that status, headers and version can still be checked after the body
  // has been read.
  std::expected<Response, Error> response;
  std::expected<std::string, Error> body;
};

// The client is held by reference and must outlive the coroutine, while the request is moved into
// the coroutine's own frame.
asio::awaitable<Outcome> fetch(Client& client, Request request) {
  auto response = co_await client.send(std::move(request));
  if (!response) {
    // Copied before response is moved into the outcome. The same error then stands in both halves,
    // so a test that looks only at body still sees a failed send.
    Error error = response.error();
    co_return Outcome{std::move(response), std::unexpected(std::move(error))};
  }
  // 64 MiB is far above the largest body served here, so the size limit plays no part in tests
  // that go through fetch.
  auto body = co_await response->read_all(64 << 20);
  co_return Outcome{std::move(response), std::move(body)};
}

Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

// Gives the index of the first header with this name, compared with ==, so the name must be
// spelled as it was recorded. A missing name gives headers.size(), which sorts behind every header
// that is present.
std::size_t position_of(const RequestRecord& record, std::string_view name) {
  for (std::size_t i = 0; i < record.headers.size(); ++i) {
    if (record.headers[i].name == name) return i;
  }
  return record.headers.size();
}

// Gives each test its own service and harness, so request logs and connection counts start from
// zero. A failed ASSERT in SetUp keeps the test body from running, so the tests can use service_
// without a null check.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The extra name goes into the certificate, so that the service can also be reached as a
    // second host through url_for_host.
    auto started = FakeService::start({.tls = true, .extra_names = {"api.tessary.app"}});
    ASSERT_TRUE(started.has_value()) << started.error();
    service_ = std::move(*started);
  }

  // Tests edit the returned copy to change a limit or a header. The fixed user agent is also what
  // the redirect test looks for after a hop to another origin.
  ClientProfile quick_profile() {
    ClientProfile profile = request_client_profile();
    profile.user_agent = "Tessary-Test/1.0";
    return profile;
  }

  std::unique_ptr<FakeService> service_;
  ClientHarness harness_;  // after the service: destroyed first, while the service still runs
};

TEST_F(HttpClientTest, SendsDefaultThenRequestHeadersInOrderWithTheExactUserAgent) {
  service_->add_route(RouteMatch::exact("GET", "/headers"), Reply::text(200, "ok"));
  ClientProfile profile = quick_profile();
  profile.user_agent = "Tessary/0.9.1 (linux; test)";
  profile.default_headers = {{"X-Default-One", "1"}, {"x-default-two", "2"}};
  Client& client = harness_.client(profile, *service_);
  Request request = get(service_->url("/headers"));
  request.headers = {{"X-Request-Three", "3"}, {"x-default-two", "replaced"}};

  const Outcome outcome = harness_.run(fetch(client, request));
  ASSERT_TRUE(outcome.response.has_value()) << outcome.response.error().message;
  EXPECT_EQ(outcome.body.value_or(""), "ok");
  const RequestRecord record = service_->requests().at(0);
  EXPECT_EQ(record.header("user-agent"), "Tessary/0.9.1 (linux; test)");
  EXPECT_EQ(record.header("accept"), "*/*");
  EXPECT_EQ(record.header_count("x-default-two"), 1u);
  EXPECT_EQ(record.header("x-default-two"), "replaced");
  // The expected order is X-Default-One, X-Request-Three, x-default-two: a default that the
  // request replaces moves to the request header's place. The two comparisons together also need
  // the first two names to be present, as a missing one would sit past the end.
  EXPECT_LT(position_of(record, "X-Default-One"), position_of(record, "X-Request-Three"));
  EXPECT_LT(position_of(record, "X-Request-Three"), position_of(record, "x-default-two"));
  // libcurl can add an Expect header by itself to some uploads; this request must go out without
  // one.
  EXPECT_EQ(record.header_count("expect"), 0u);
}

TEST_F(HttpClientTest, TenSequentialRequestsShareOneConnection) {
  service_->add_route(RouteMatch::starts_with("GET", "/item/"), Reply::text(200, "item"));
  Client& client = harness_.client(quick_profile(), *service_);
  // Each run ends only after the whole body was read, so the connection is idle again before the
  // next request starts and can be taken from the cache.
  for (int i = 0; i < 10; ++i) {
    const Outcome outcome =
        harness_.run(fetch(client, get(service_->url("/item/" + std::to_string(i)))));
    ASSERT_TRUE(outcome.body.has_value()) << outcome.body.error().message;
    // With HTTP/1.1 the shared connection means reuse in turn, not several streams at once as
    // HTTP/2 would allow.
    EXPECT_EQ(outcome.response->version(), HttpVersion::kHttp11);
  }
  const auto log = service_->requests();
  ASSERT_EQ(log.size(), 10u);
  for (const RequestRecord& record : log) EXPECT_EQ(record.connection_id, log[0].connection_id);
  EXPECT_EQ(service_->connections_accepted(), 1u);
}

// An upload larger than the socket's send buffer makes libcurl wait to write; the requests after
// it on the same connection wait only to read, and must still hear their answers.
TEST_F(HttpClientTest, AKeptConnectionAnswersReadsAfterUploadsThatWaitedToWrite) {
  service_->add_route(RouteMatch::exact("POST", "/upload"), [](const RequestRecord& r) {
    return Reply::text(200, std::to_string(r.body_size));
  });
  service_->add_route(RouteMatch::exact("GET", "/item"), Reply::text(200, "item"));
  Client& client = harness_.client(quick_profile(), *service_);
  const std::string body(8 << 20, 'u');
  // Repeating the round also checks the way back: after two requests that wait only to read, the
  // next upload has to wait for room to write again on the same connection.
  for (int i = 0; i < 3; ++i) {
    Request upload = get(service_->url("/upload"));
    upload.method = "POST";
    upload.body = body;
    const Outcome sent = harness_.run(fetch(client, upload));
    EXPECT_EQ(sent.body.value_or("error"), std::to_string(body.size()));
    for (int j = 0; j < 2; ++j) {
      const Outcome read = harness_.run(fetch(client, get(service_->url("/item"))));
      EXPECT_EQ(read.body.value_or("error"), "item");
    }
  }
  // Three rounds of one upload and two reads make 3 * (1 + 2) = 9 requests.
  EXPECT_EQ(service_->requests().size(), 9u);
  EXPECT_EQ(service_->connections_accepted(), 1u);
}

TEST_F(HttpClientTest, MethodsGoOutExactlyAsWritten) {
  // The empty method in the route accepts any method, which is needed as the cases use several,
  // some in lowercase.
  service_->add_route(RouteMatch::starts_with("", "/m"), [](const RequestRecord& r) {
    return Reply::text(200, r.method + ":" + r.body);
  });
  Client& client = harness_.client(quick_profile(), *service_);
  struct Case {
    std::string method;
    std::string body;
  } cases[] = {
      {"get", ""},    {"GET", ""},      {"POST", "form=1"}, {"POST", ""}, {"PATCH", "{\"a\":1}"},
      {"delete", ""}, {"PROPFIND", "x"}};
  for (const Case& c : cases) {
    Request request = get(service_->url("/m"));
    request.method = c.method;
    // An empty string in a case leaves the body unset. The POST without a body (index 3) must
    // still announce a length, which the check for content-length 0 below covers.
    if (!c.body.empty()) request.body = c.body;
    const Outcome outcome = harness_.run(fetch(client, request));
    EXPECT_EQ(outcome.body.value_or("error"), c.method + ":" + c.body) << c.method;
  }
  const auto log = service_->requests();
  ASSERT_EQ(log.size(), std::size(cases));
  // The first case is written in lowercase and must arrive so; a client that normalised methods
  // would log GET here.
  EXPECT_EQ(log[0].method, "get");
  EXPECT_EQ(log[3].header("content-length"), "0");
}

TEST_F(HttpClientTest, HeadHasNoBody) {
  service_->add_route(RouteMatch::exact("HEAD", "/file"), Reply::text(200, "twelve bytes"));
  Client& client = harness_.client(quick_profile(), *service_);
  Request request = get(service_->url("/file"));
  request.method = "HEAD";
  const Outcome outcome = harness_.run(fetch(client, request));
  ASSERT_TRUE(outcome.response.has_value()) << outcome.response.error().message;
  // This is the length a GET would have had, "twelve bytes" being 12 bytes long. The client has to
  // report the header and yet not wait for those bytes, or the read would hang until a limit ended
  // it.
  EXPECT_EQ(outcome.response->header("content-length"), "12");
  EXPECT_EQ(outcome.body.value_or("error"), "");
  // The connection stays usable: no body was expected on it.
  EXPECT_EQ(harness_.run(fetch(client, request)).body.value_or("error"), "");
  EXPECT_EQ(service_->connections_accepted(), 1u);
}

TEST_F(HttpClientTest, ReadsChunkedAndContentLengthBodies) {
  service_->add_route(RouteMatch::exact("GET", "/length"), Reply::text(200, "fixed length"));
  // The second chunk comes 20 ms late, so the reader has to wait in the middle of the body. The
  // third, with 100,000 bytes, does not fit in one TLS record of at most 16 KiB, so it arrives in
  // parts.
  service_->add_route(RouteMatch::exact("GET", "/chunked"),
                      Reply::chunks(200, {{"one,"}, {"two,", 20ms}, {std::string(100000, 'x')}}));
  Client& client = harness_.client(quick_profile(), *service_);

  const Outcome fixed = harness_.run(fetch(client, get(service_->url("/length"))));
  EXPECT_EQ(fixed.body.value_or("error"), "fixed length");
  // Asked for in mixed case here and in lowercase in the HEAD test: the lookup ignores case.
  EXPECT_EQ(fixed.response->header("Content-Length"), "12");

  const Outcome chunked = harness_.run(fetch(client, get(service_->url("/chunked"))));
  EXPECT_EQ(chunked.body.value_or("error"), "one,two," + std::string(100000, 'x'));
  EXPECT_EQ(chunked.response->header("transfer-encoding"), "chunked");
  EXPECT_EQ(chunked.response->status(), 200);
}

// Reads into one buffer take at most the room given, from what libcurl hands over and from what
// was buffered meanwhile, and give 0 once the body is complete.
TEST_F(HttpClientTest, ReadsIntoABufferTakeAtMostTheRoomUntilTheEnd) {
  const std::string tail(100000, 'x');
  service_->add_route(RouteMatch::exact("GET", "/chunked"),
                      Reply::chunks(200, {{"one,"}, {"two,", 20ms}, {tail, 20ms}}));
  Client& client = harness_.client(quick_profile(), *service_);
  struct Read {
    std::string body;
    std::size_t largest = 0;
    bool ended = false;
  };
  // Each call adds at most room bytes to read.body and returns how many it added, so the body
  // builds up over the calls. An error returns early with ended still false, which the last check
  // in the loop below reports.
  auto read_into = [&](std::size_t room) -> asio::awaitable<Read> {
    Read read;
    auto response = co_await client.send(get(service_->url("/chunked")));
    if (!response) co_return read;
    for (;;) {
      auto got = co_await response->next_into(read.body, room);
      if (!got) co_return read;
      if (*got == 0) break;
      read.largest = std::max(read.largest, *got);
    }
    // A read after the end gives the end again.
    auto again = co_await response->next_into(read.body, room);
    read.ended = again && *again == 0;
    co_return read;
  };
  // With room 3 even "one," takes at least two reads; 4096 splits only the long tail; 1 MiB is
  // more than the whole body of 100,008 bytes, so there the pieces set the size of a read.
  for (const std::size_t room : {std::size_t{3}, std::size_t{4096}, std::size_t{1} << 20}) {
    const Read read = harness_.run(read_into(room));
    EXPECT_EQ(read.body, "one,two," + tail) << room;
    EXPECT_LE(read.largest, room);
    EXPECT_TRUE(read.ended) << room;
  }
  EXPECT_EQ(client.easy_handles(), 0u);
}

TEST_F(HttpClientTest, ResetConnectionGivesAnError) {
  service_->add_route(RouteMatch::exact("GET", "/reset"), Reply::reset_connection());
  Reply cut = Reply::text(200, "partial");
  // The head promises 1000 bytes, but only the 7 of "partial" follow before the reset. The head is
  // therefore complete and the failure falls within the body.
  cut.content_length = 1000;
  cut.ending = Ending::kReset;
  service_->add_route(RouteMatch::exact("GET", "/cut"), cut);
  Client& client = harness_.client(quick_profile(), *service_);

  // A reset before the head fails the send itself, so the error is in response. After the head, as
  // with /cut below, the response stands and the error comes from reading the body, with kind
  // kBody.
  const Outcome before_head = harness_.run(fetch(client, get(service_->url("/reset"))));
  ASSERT_FALSE(before_head.response.has_value());
  EXPECT_EQ(before_head.response.error().kind, ErrorKind::kOther);
  EXPECT_THAT(before_head.response.error().message, HasSubstr("error sending request for url"));
  ASSERT_FALSE(before_head.response.error().causes.empty());

  const Outcome in_body = harness_.run(fetch(client, get(service_->url("/cut"))));
  ASSERT_TRUE(in_body.response.has_value());
  ASSERT_FALSE(in_body.body.has_value());
  EXPECT_EQ(in_body.body.error().kind, ErrorKind::kBody);
  EXPECT_EQ(client.easy_handles(), 0u);
}

TEST_F(HttpClientTest, ReadLimitCoversTheHeadAndEachGapBetweenPieces) {
  Reply slow_head = Reply::text(200, "late");
  slow_head.head_delay = 3s;
  service_->add_route(RouteMatch::exact("GET", "/slow-head"), slow_head);
  service_->add_route(RouteMatch::exact("GET", "/stall"),
                      Reply::chunks(200, {{"first"}, {"second", 3s}}));
  // Steady pieces each inside the limit, longer than the limit in total.
  std::vector<test::BodyPiece> steady;
  // Eight gaps of 100 ms make about 800 ms in total against a limit of 300 ms. A limit that did
  // not restart with every piece would cut this body short.
  for (int i = 0; i < 8; ++i) steady.push_back({"piece", 100ms});
  service_->add_route(RouteMatch::exact("GET", "/steady"), Reply::chunks(200, steady));
  ClientProfile profile = quick_profile();
  profile.read_limit = 300ms;
  Client& client = harness_.client(profile, *service_);

  auto start = Clock::now();
  const Outcome head = harness_.run(fetch(client, get(service_->url("/slow-head"))));
  ASSERT_FALSE(head.response.has_value());
  EXPECT_EQ(head.response.error().kind, ErrorKind::kTimeout);
  EXPECT_EQ(head.response.error().timeout, TimeoutPhase::kRead);
  EXPECT_GE(Clock::now() - start, 300ms);
  // The head would come after 3 s, so an end before 2.5 s shows that the limit ended the request
  // and not the late answer.
  EXPECT_LT(Clock::now() - start, 2500ms);

  start = Clock::now();
  const Outcome stall = harness_.run(fetch(client, get(service_->url("/stall"))));
  // The head and "first" arrive in time, so the send succeeds; the 3 s gap before "second" is what
  // trips the limit, this time in the body read.
  ASSERT_TRUE(stall.response.has_value());
  ASSERT_FALSE(stall.body.has_value());
  EXPECT_EQ(stall.body.error().kind, ErrorKind::kTimeout);
  EXPECT_EQ(stall.body.error().timeout, TimeoutPhase::kRead);
  EXPECT_THAT(stall.body.error().message, HasSubstr("error reading response body"));
  EXPECT_LT(Clock::now() - start, 2500ms);

  const Outcome steady_outcome = harness_.run(fetch(client, get(service_->url("/steady"))));
  // Eight pieces of five bytes are 40. The fallback "error" has five bytes, so a failed read
  // cannot pass as a full one.
  EXPECT_EQ(steady_outcome.body.value_or("error").size(), 8 * 5u);
  EXPECT_EQ(client.easy_handles(), 0u);
}

TEST_F(HttpClientTest, OverallLimitEndsTheWholeRequest) {
  std::vector<test::BodyPiece> pieces;
  // Ten pieces 150 ms apart take about 1.5 s. They keep coming until the 800 ms limit, so a limit
  // on gaps would not end this request; only one on the total does.
  for (int i = 0; i < 10; ++i) pieces.push_back({"tick", 150ms});
  service_->add_route(RouteMatch::exact("GET", "/long"), Reply::chunks(200, pieces));
  Reply late = Reply::text(200, "late");
  late.head_delay = 2s;
  service_->add_route(RouteMatch::exact("GET", "/late"), late);
  ClientProfile profile = quick_profile();
  profile.overall_limit = 800ms;
  Client& client = harness_.client(profile, *service_);

  auto start = Clock::now();
  const Outcome limited = harness_.run(fetch(client, get(service_->url("/long"))));
  ASSERT_TRUE(limited.response.has_value());
  ASSERT_FALSE(limited.body.has_value());
  EXPECT_EQ(limited.body.error().kind, ErrorKind::kTimeout);
  EXPECT_EQ(limited.body.error().timeout, TimeoutPhase::kOverall);
  EXPECT_GE(Clock::now() - start, 800ms);
  // The bound stays below the 1.5 s that the whole body needs, so the transfer must have been cut
  // and not merely finished.
  EXPECT_LT(Clock::now() - start, 1400ms);

  Request lifted = get(service_->url("/long"));
  // The largest duration lifts the profile's limit for this one request. Leaving the field unset
  // would not do that, as the profile's 800 ms would then apply.
  lifted.overall_limit = std::chrono::milliseconds::max();
  EXPECT_EQ(harness_.run(fetch(client, lifted)).body.value_or("error").size(), 40u);

  Request tighter = get(service_->url("/late"));
  // Shorter than the profile's 800 ms and the 2 s head delay. Ending before 700 ms shows that the
  // request's own limit was used and not the profile's.
  tighter.overall_limit = 100ms;
  start = Clock::now();
  const Outcome tight = harness_.run(fetch(client, tighter));
  ASSERT_FALSE(tight.response.has_value());
  EXPECT_EQ(tight.response.error().kind, ErrorKind::kTimeout);
  EXPECT_EQ(tight.response.error().timeout, TimeoutPhase::kOverall);
  EXPECT_LT(Clock::now() - start, 700ms);
}

TEST_F(HttpClientTest, StreamedBodyArrivesWholeAndEachPieceIsTakenBeforeTheNext) {
  service_->add_route(RouteMatch::exact("PUT", "/upload"), [](const RequestRecord& r) {
    return Reply::text(200, std::to_string(r.body_size));
  });
  Client& client = harness_.client(quick_profile(), *service_);
  std::vector<std::string> pieces;
  // Each piece is 70,000 times one letter. As the letters differ, a lost, repeated or swapped
  // piece shows up in the comparison with expected.
  for (char c : std::string("abcde")) pieces.emplace_back(70000, c);
  std::size_t asked = 0;
  Request request = get(service_->url("/upload"));
  request.method = "PUT";
  // The producer captures locals by reference, which works because harness_.run returns only when
  // the fetch is over.
  request.body = StreamedBody{[&]() -> asio::awaitable<std::optional<std::string>> {
    // The pause makes the producer suspend, so the upload has nothing to send for a moment and
    // must be resumed once the piece is there.
    co_await sleep_for(5ms);
    // The end is reported without raising asked, so asked counts the pieces handed out and must be
    // 5 at the end.
    if (asked == pieces.size()) co_return std::nullopt;
    co_return pieces[asked++];
  }};

  const Outcome outcome = harness_.run(fetch(client, request));
  EXPECT_EQ(outcome.body.value_or("error"), std::to_string(5 * 70000));
  EXPECT_EQ(asked, pieces.size());
  const RequestRecord record = service_->requests().at(0);
  std::string expected;
  for (const std::string& piece : pieces) expected += piece;
  // A plain EXPECT_TRUE, since EXPECT_EQ would print both strings of 350,000 bytes on a mismatch.
  EXPECT_TRUE(record.body == expected);
  // No size was given, so the length cannot be announced and the body goes out in chunks. The next
  // test declares a size and gets a content-length instead.
  EXPECT_EQ(record.header("transfer-encoding"), "chunked");
}

// Borrowed pieces point into the caller's buffer, which the producer moves through in place.
TEST_F(HttpClientTest, BorrowedBodyPiecesArriveWholeWithTheirLength) {
  service_->add_route(RouteMatch::exact("POST", "/upload"), [](const RequestRecord& r) {
    return Reply::text(200, std::to_string(r.body_size));
  });
  Client& client = harness_.client(quick_profile(), *service_);
  std::string whole;
  // Five runs of 70,001 bytes make 350,005. The pieces below are cut every 100,000 bytes, so they
  // do not line up with the changes of letter.
  for (char c : std::string("vwxyz")) whole += std::string(70001, c);
  std::size_t offset = 0;
  std::size_t asked = 0;
  Request request = get(service_->url("/upload"));
  request.method = "POST";
  StreamedBody body;
  body.size = whole.size();
  // The views point into whole, so whole must stay in place and unchanged until the transfer has
  // ended.
  body.next_borrowed = [&]() -> asio::awaitable<std::optional<std::string_view>> {
    ++asked;
    if (offset == whole.size()) co_return std::nullopt;
    // substr stops at the end of the string, so the pieces are 100,000 bytes three times and then
    // 50,005: four calls in all.
    const std::string_view piece = std::string_view(whole).substr(offset, 100000);
    offset += piece.size();
    co_return piece;
  };
  request.body = std::move(body);

  const Outcome outcome = harness_.run(fetch(client, request));
  EXPECT_EQ(outcome.body.value_or("error"), std::to_string(whole.size()));
  EXPECT_EQ(asked, 4u);  // the declared length ends the body without asking for its end
  const RequestRecord record = service_->requests().at(0);
  EXPECT_TRUE(record.body == whole);
  EXPECT_EQ(record.header("content-length"), std::to_string(whole.size()));
}

TEST_F(HttpClientTest, StalledUploadStopsAskingTheProducer) {
  Reply stalled = Reply::never_answer();
  // The service stops reading after about 64 KiB and does not answer, so the socket buffers on
  // both sides fill up and stay full.
  stalled.stop_reading_after = 64 << 10;
  service_->add_route(RouteMatch::exact("POST", "/stalled"), stalled);
  ClientProfile profile = quick_profile();
  // The producer has no end and the service no answer, so this limit is what finishes the request.
  // It comes well before the 120 s read limit of the request profile.
  profile.overall_limit = 1500ms;
  Client& client = harness_.client(profile, *service_);
  std::size_t asked = 0;
  Request request = get(service_->url("/stalled"));
  request.method = "POST";
  request.body = StreamedBody{[&]() -> asio::awaitable<std::optional<std::string>> {
    ++asked;
    co_return std::string(1 << 20, 'u');  // endless
  }};

  const Outcome outcome = harness_.run(fetch(client, request));
  ASSERT_FALSE(outcome.response.has_value());
  EXPECT_EQ(outcome.response.error().timeout, TimeoutPhase::kOverall);
  // The socket buffers hold a few MiB; an unthrottled producer would have been asked for
  // hundreds of pieces in that time.
  EXPECT_LT(asked, 64u);
  EXPECT_EQ(client.easy_handles(), 0u);
}

TEST_F(HttpClientTest, CancellingAPendingRequestLeavesNoEasyHandle) {
  service_->add_route(RouteMatch::exact("GET", "/never"), Reply::never_answer());
  Client& client = harness_.client(quick_profile(), *service_);
  using namespace asio::experimental::awaitable_operators;
  auto race = [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    // The first operation to succeed wins and the other is cancelled and waited for. The index of
    // the resulting variant tells which one won: 0 for the send, 1 for the timer.
    auto winner = co_await (client.send(get(service_->url("/never"))) ||
                            timer.async_wait(asio::use_awaitable));
    co_return winner.index();
  };
  EXPECT_EQ(harness_.run(race()), 1u);  // the timer won
  EXPECT_EQ(client.easy_handles(), 0u);
  // The service has logged the request, so the cancel hit a transfer that was waiting for its
  // answer and not one that was still connecting.
  EXPECT_EQ(service_->requests().size(), 1u);

  // A cancelled body read ends the transfer as well.
  service_->add_route(RouteMatch::exact("GET", "/trickle"),
                      Reply::chunks(200, {{"start"}, {"never", 10s}}));
  auto read_race = [&]() -> asio::awaitable<std::size_t> {
    auto response = co_await client.send(get(service_->url("/trickle")));
    // 99 and 98 are no variant indices. They keep a failed send and a missing first piece apart
    // from the two outcomes of the race.
    if (!response) co_return 99;
    // Taking "start" first makes the read below a real wait, as the next piece is 10 s away.
    auto first = co_await response->next_piece();
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    auto winner = co_await (response->next_piece() || timer.async_wait(asio::use_awaitable));
    co_return (first && *first) ? winner.index() : 98;
  };
  EXPECT_EQ(harness_.run(read_race()), 1u);
  EXPECT_EQ(client.easy_handles(), 0u);
}

// A coroutine cancelled while it waits for the head or a body piece ends at that wait, as with
// any other wait: it never goes on with a "request cancelled" error as if the peer had failed.
TEST_F(HttpClientTest, ACancelledWaitEndsTheAwaitingCoroutineInsteadOfReturningAnError) {
  service_->add_route(RouteMatch::exact("GET", "/never"), Reply::never_answer());
  service_->add_route(RouteMatch::exact("GET", "/trickle"),
                      Reply::chunks(200, {{"start"}, {"never", 10s}}));
  Client& client = harness_.client(quick_profile(), *service_);
  for (const bool in_body : {false, true}) {
    SCOPED_TRACE(in_body ? "body piece" : "head");
    // Atomic, because the coroutine sets the flags on the harness's context while the test thread
    // polls them.
    std::atomic<bool> waiting{false};
    std::atomic<bool> went_on{false};
    auto task = [&]() -> asio::awaitable<void> {
      auto response = co_await client.send(get(service_->url(in_body ? "/trickle" : "/never")));
      // In the head case every return from send counts as having gone on, whether it brought a
      // response or an error. A failed send in the body case takes the same branch and fails the
      // test too.
      if (in_body && response) {
        auto first = co_await response->next_piece();
        waiting = first && *first;
        auto next = co_await response->next_piece();
        went_on = true;
        (void)next;
      } else {
        went_on = true;
      }
    };
    // The signal has to outlive the coroutine bound to its slot; the wait on the future below sees
    // to that.
    asio::cancellation_signal cancel;
    std::promise<std::exception_ptr> ended;
    // The completion handler gets a null exception pointer if the coroutine ran to its end, and
    // the exception if it was ended at a wait.
    asio::co_spawn(harness_.context(), task(),
                   asio::bind_cancellation_slot(
                       cancel.slot(), [&](std::exception_ptr error) { ended.set_value(error); }));
    if (in_body) {
      // Waits up to 500 * 10 ms = 5 s for the first piece. The flag is set just before the second
      // read begins, so it does not prove that this read is already waiting.
      for (int i = 0; i < 500 && !waiting; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(waiting);
    } else {
      for (int i = 0; i < 500 && service_->requests().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    }
    // Neither the flag nor the request log shows when the coroutine has come to rest in its wait;
    // the pause gives it time to get there.
    std::this_thread::sleep_for(50ms);
    // A cancellation signal must not be emitted while another thread works on its slot, so emit is
    // posted to the context that runs the coroutine.
    asio::post(harness_.context(), [&] { cancel.emit(asio::cancellation_type::terminal); });
    auto future = ended.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    const std::exception_ptr error = future.get();
    EXPECT_FALSE(went_on);
    // A null pointer here means that the coroutine returned normally instead of ending at its
    // wait.
    ASSERT_TRUE(error);
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(client.easy_handles(), 0u);
  }
}

TEST_F(HttpClientTest, DroppingAResponseFreesItsHandle) {
  service_->add_route(RouteMatch::exact("GET", "/endless"),
                      Reply::chunks(200, {{"start"}, {"later", 10s}}));
  Client& client = harness_.client(quick_profile(), *service_);
  auto drop = [&]() -> asio::awaitable<std::size_t> {
    {
      // Leaving the scope destroys the response with its body unread. The 10 s before "later" make
      // sure that the transfer is still open at that moment.
      auto response = co_await client.send(get(service_->url("/endless")));
      if (!response) co_return 99;
    }
    // Gives the context some turns, in case part of the release is done in one of them, before the
    // handles are counted.
    co_await sleep_for(50ms);
    co_return client.easy_handles();
  };
  EXPECT_EQ(harness_.run(drop()), 0u);
}

TEST_F(HttpClientTest, ClientDefaultFollowsRedirectsUpToTen) {
  service_->add_route(RouteMatch::exact("GET", "/a"), [](const RequestRecord&) {
    Reply reply = Reply::text(302, "moved");
    reply.headers.push_back({"Location", "/b?x=1"});
    return reply;
  });
  service_->add_route(RouteMatch::exact("GET", "/b"), Reply::text(200, "landed"));
  service_->add_route(RouteMatch::exact("GET", "/loop"), [](const RequestRecord&) {
    Reply reply = Reply::text(301, "again");
    reply.headers.push_back({"Location", "/loop"});
    return reply;
  });
  Client& client = harness_.client(quick_profile(), *service_);

  const Outcome followed = harness_.run(fetch(client, get(service_->url("/a"))));
  ASSERT_TRUE(followed.response.has_value());
  EXPECT_EQ(followed.response->status(), 200);
  // The relative Location is resolved against the address that was asked for, and url() reports
  // where the request ended, query included.
  EXPECT_EQ(followed.response->url(), service_->url("/b?x=1"));
  EXPECT_EQ(followed.body.value_or("error"), "landed");

  const Outcome looped = harness_.run(fetch(client, get(service_->url("/loop"))));
  ASSERT_FALSE(looped.response.has_value());
  EXPECT_EQ(looped.response.error().kind, ErrorKind::kRedirect);
  EXPECT_THAT(looped.response.error().causes, ::testing::Contains("too many redirects"));
  // /a and /b make 2. /loop is asked for once and then followed 10 times, which makes 11; the
  // redirect in that last answer is refused without another request.
  EXPECT_EQ(service_->requests().size(), 2u + 11u);
  // Redirect bodies were read away: every request used the one connection.
  EXPECT_EQ(service_->connections_accepted(), 1u);
}

TEST_F(HttpClientTest, RedirectLeavingTheOriginDropsCredentials) {
  // The second service uses the first one's test PKI, so the client trusts both through the same
  // CA. Its own port makes it another origin.
  auto other = FakeService::start({.tls = true, .pki = service_->pki()});
  ASSERT_TRUE(other.has_value()) << other.error();
  (*other)->add_route(RouteMatch::exact("POST", "/landed"), Reply::text(200, "there"));
  (*other)->add_route(RouteMatch::exact("GET", "/landed"), Reply::text(200, "there"));
  service_->add_route(RouteMatch::exact("POST", "/here"), Reply::text(200, "here"));
  service_->add_route(RouteMatch::exact("GET", "/here"), Reply::text(200, "here"));
  // The handler copies target and status, as it stays in the route table after the arguments are
  // gone.
  auto redirect_to = [](std::string target, int status) {
    return [target, status](const RequestRecord&) {
      Reply reply = Reply::text(status, "moved");
      reply.headers.push_back({"Location", target});
      return reply;
    };
  };
  // 307 repeats the method and the body at the new address, while 303 asks for it with a GET and
  // no body. The routes pair 307 with both a staying and a leaving hop.
  service_->add_route(RouteMatch::exact("POST", "/same"), redirect_to("/here", 307));
  service_->add_route(RouteMatch::exact("POST", "/away"),
                      redirect_to((*other)->url("/landed"), 307));
  service_->add_route(RouteMatch::exact("POST", "/see-other"),
                      redirect_to((*other)->url("/landed"), 303));

  ClientProfile profile = quick_profile();
  // Credentials come from both sources in this test, the client's default headers here and the
  // request's own in post. The hop to another origin has to drop them in either case.
  profile.default_headers = {{"Authorization", "Bearer secret"}, {"X-Tessary-Device", "dev-1"}};
  Client& client = harness_.client(profile, *service_);
  auto post = [&](std::string path) {
    Request request = get(service_->url(path));
    request.method = "POST";
    request.body = std::string("payload");
    request.headers = {{"Cookie", "session=1"},
                       {"X-Api-Key", "key", true},
                       {"Proxy-Authorization", "Basic eA=="},
                       {"X-Tessary-Ui-Age", "3"},
                       {"Idempotency-Key", "k-1"},
                       {"Content-Type", "text/plain"}};
    return request;
  };

  EXPECT_EQ(harness_.run(fetch(client, post("/same"))).body.value_or("error"), "here");
  const RequestRecord same = service_->requests().back();
  EXPECT_EQ(same.path(), "/here");
  EXPECT_EQ(same.method, "POST");
  EXPECT_EQ(same.body, "payload");
  // Within one origin the hop keeps the credentials, which shows that the drop below depends on
  // the origin and not on the redirect itself.
  EXPECT_EQ(same.header("authorization"), "Bearer secret");
  EXPECT_EQ(same.header("cookie"), "session=1");
  EXPECT_EQ(same.header("x-api-key"), "key");

  EXPECT_EQ(harness_.run(fetch(client, post("/away"))).body.value_or("error"), "there");
  const RequestRecord away = (*other)->requests().back();
  EXPECT_EQ(away.method, "POST");
  EXPECT_EQ(away.body, "payload");
  for (const char* dropped : {"authorization", "cookie", "x-api-key", "proxy-authorization",
                              "x-tessary-device", "x-tessary-ui-age", "idempotency-key"}) {
    EXPECT_FALSE(away.header(dropped).has_value()) << dropped;
  }
  // Content-Type describes the body that the 307 sends on, so it has to go along, and the user
  // agent is no secret of the origin.
  EXPECT_EQ(away.header("content-type"), "text/plain");
  EXPECT_EQ(away.header("user-agent"), "Tessary-Test/1.0");

  EXPECT_EQ(harness_.run(fetch(client, post("/see-other"))).body.value_or("error"), "there");
  const RequestRecord seen = (*other)->requests().back();
  // The 303 turned the POST into a GET. The default headers must stay off this request too,
  // although it is built anew without the body.
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.body_size, 0u);
  EXPECT_FALSE(seen.header("authorization").has_value());
  EXPECT_FALSE(seen.header("x-tessary-device").has_value());
}

TEST_F(HttpClientTest, RedirectNeverSendsABodyFromHttpsToHttp) {
  auto plain = FakeService::start({.tls = false});
  ASSERT_TRUE(plain.has_value()) << plain.error();
  (*plain)->add_route(RouteMatch::starts_with("", "/landed"), Reply::text(200, "in clear"));
  const std::string landed = (*plain)->url("/landed");
  // 307 and 308 repeat the body and 303 drops it, so the same hop to http is refused for the first
  // two and allowed for the third.
  for (int status : {307, 308, 303}) {
    service_->add_route(RouteMatch::exact("", "/to-http/" + std::to_string(status)),
                        [landed, status](const RequestRecord&) {
                          Reply reply = Reply::text(status, "moved");
                          reply.headers.push_back({"Location", landed});
                          return reply;
                        });
  }
  Client& client = harness_.client(quick_profile(), *service_);
  for (int status : {307, 308}) {
    SCOPED_TRACE(status);
    Request request = get(service_->url("/to-http/" + std::to_string(status)));
    request.method = "PUT";
    request.body = std::string(R"({"secret":1})");
    const Outcome refused = harness_.run(fetch(client, std::move(request)));
    ASSERT_FALSE(refused.response.has_value());
    EXPECT_EQ(refused.response.error().kind, ErrorKind::kRedirect);
  }
  // Not even a request without its body may have arrived: the refusal has to come before anything
  // is sent to the http address.
  EXPECT_TRUE((*plain)->requests().empty());

  // Without a body (a 303 turns the POST into a GET) the hop to http is an ordinary one.
  Request see_other = get(service_->url("/to-http/303"));
  see_other.method = "POST";
  see_other.body = std::string("dropped");
  EXPECT_EQ(harness_.run(fetch(client, std::move(see_other))).body.value_or("error"), "in clear");
  ASSERT_EQ((*plain)->requests().size(), 1u);
  EXPECT_EQ((*plain)->requests()[0].body_size, 0u);
}

TEST_F(HttpClientTest, CustomRedirectPolicyDecidesEachRedirect) {
  // /hop/1 leads to /hop/2 on the same origin, and /hop/2 leads to another host. Each run
  // therefore shows the policy one redirect that stays and then one that leaves.
  service_->add_route(RouteMatch::starts_with("GET", "/hop/"), [&](const RequestRecord& r) {
    Reply reply = Reply::text(302, "hop");
    reply.headers.push_back({"Location", r.path() == "/hop/1"
                                             ? "/hop/2"
                                             : service_->url_for_host("api.tessary.app", "/img")});
    return reply;
  });
  service_->add_route(RouteMatch::exact("GET", "/img"), Reply::text(200, "image"));
  std::vector<RedirectAttempt> seen;
  // The callback reads this through a reference, so the three phases below change the policy of
  // one client by assigning it between runs, while no request is under way.
  RedirectDecision::Action on_leaving = RedirectDecision::Action::kStop;
  Client& client = harness_.client(image_client_profile([&](const RedirectAttempt& attempt) {
                                     seen.push_back(attempt);
                                     if (!attempt.leaves_origin) return RedirectDecision::follow();
                                     if (on_leaving == RedirectDecision::Action::kFail) {
                                       return RedirectDecision::fail("image host not allowed");
                                     }
                                     return on_leaving == RedirectDecision::Action::kStop
                                                ? RedirectDecision::stop()
                                                : RedirectDecision::follow();
                                   }),
                                   *service_);

  const Outcome stopped = harness_.run(fetch(client, get(service_->url("/hop/1"))));
  ASSERT_TRUE(stopped.response.has_value());
  // Stopping is no error: the redirect answer itself becomes the response, with its 302 and its
  // readable body.
  EXPECT_EQ(stopped.response->status(), 302);
  EXPECT_EQ(stopped.body.value_or("error"), "hop");
  ASSERT_EQ(seen.size(), 2u);
  // followed counts the redirects taken before this one. At the second attempt that is 1, the hop
  // from /hop/1 to /hop/2.
  EXPECT_EQ(seen[1].followed, 1u);
  EXPECT_EQ(seen[1].to, service_->url_for_host("api.tessary.app", "/img"));

  on_leaving = RedirectDecision::Action::kFail;
  const Outcome failed = harness_.run(fetch(client, get(service_->url("/hop/1"))));
  ASSERT_FALSE(failed.response.has_value());
  EXPECT_EQ(failed.response.error().kind, ErrorKind::kRedirect);
  EXPECT_THAT(failed.response.error().causes, ::testing::Contains("image host not allowed"));

  on_leaving = RedirectDecision::Action::kFollow;
  const Outcome followed = harness_.run(fetch(client, get(service_->url("/hop/1"))));
  EXPECT_EQ(followed.body.value_or("error"), "image");
}

// The policy is shown the Location as the URL parser resolves it, and that very URL is fetched:
// a backslash is a slash, dot segments are gone, spaces are encoded.
TEST_F(HttpClientTest, RedirectsFetchTheUrlThePolicySaw) {
  struct Case {
    std::string location;
    std::string target;
  };
  // In the second case the base /dir/start gives /dir/, a/../ cancels out, and the spaces in path
  // and query become %20. In the third the white space around the value goes and %2e%2E counts as
  // "..", so /dir/../landed/y becomes /landed/y.
  const std::vector<Case> cases = {
      {"\\landed\\x", "/landed/x"},
      {"./a/../b c?q r", "/dir/b%20c?q%20r"},
      {"  /dir/%2e%2E/landed/y\t ", "/landed/y"},
  };
  // The handler reads this by reference, so one route serves all cases; it must be set before each
  // run.
  std::string location;
  service_->add_route(RouteMatch::exact("GET", "/dir/start"), [&](const RequestRecord&) {
    Reply reply = Reply::text(302, "moved");
    reply.headers.push_back({"Location", location});
    return reply;
  });
  // Answers the other GET paths as well, so a wrongly resolved address would still give 200. The
  // comparisons of seen and of the logged target are what catch it.
  service_->add_route(RouteMatch::starts_with("GET", "/"), Reply::text(200, "landed"));
  std::vector<RedirectAttempt> seen;
  Client& client = harness_.client(image_client_profile([&](const RedirectAttempt& attempt) {
                                     seen.push_back(attempt);
                                     return RedirectDecision::follow();
                                   }),
                                   *service_);
  for (const Case& c : cases) {
    location = c.location;
    seen.clear();
    const Outcome followed = harness_.run(fetch(client, get(service_->url("/dir/start"))));
    ASSERT_TRUE(followed.response.has_value()) << c.location;
    ASSERT_EQ(seen.size(), 1u) << c.location;
    // Two checks, as the address shown to the policy and the one sent on the wire could differ: a
    // policy that allows the first must not lead to a fetch of the second.
    EXPECT_EQ(seen[0].to, service_->url(c.target)) << c.location;
    EXPECT_EQ(service_->requests().back().target, c.target) << c.location;
  }
}

TEST_F(HttpClientTest, TransportFailuresHaveTheirKinds) {
  Client& trusting = harness_.client(quick_profile(), *service_);
  // The name resolves through the injected map to the service, and the certificate covers it.
  service_->add_route(RouteMatch::exact("GET", "/status"), Reply::text(404, "missing"));
  const Outcome missing =
      harness_.run(fetch(trusting, get(service_->url_for_host("api.tessary.app", "/status"))));
  ASSERT_TRUE(missing.response.has_value()) << missing.response.error().message;
  // A 404 is a complete response and the send succeeds; it becomes an error only through
  // status_error().
  ASSERT_TRUE(missing.response->status_error().has_value());
  EXPECT_EQ(missing.response->status_error()->kind, ErrorKind::kStatus);
  EXPECT_EQ(missing.response->status_error()->status, 404);

  // Empty injections give this client no test CA, so the service's certificate has no issuer it
  // trusts and the handshake fails.
  Client& untrusting = harness_.client(quick_profile(), ClientInjections{});
  const Outcome untrusted = harness_.run(fetch(untrusting, get(service_->url("/status"))));
  ASSERT_FALSE(untrusted.response.has_value());
  EXPECT_EQ(untrusted.response.error().kind, ErrorKind::kTls);
  EXPECT_THAT(untrusted.response.error().message,
              HasSubstr("error sending request for url (" + service_->url("/status") + ")"));
  ASSERT_FALSE(untrusted.response.error().causes.empty());

  // The scope destroys the service and keeps its address, so the connect below meets a port on
  // which nothing listens any more.
  std::string closed_url;
  {
    auto closed = FakeService::start({.tls = true});
    ASSERT_TRUE(closed.has_value());
    closed_url = (*closed)->url("/gone");
  }
  const Outcome refused = harness_.run(fetch(trusting, get(closed_url)));
  ASSERT_FALSE(refused.response.has_value());
  EXPECT_EQ(refused.response.error().kind, ErrorKind::kConnect);

  Request injected = get(service_->url("/status"));
  // The line break would end this header and start a second one on the wire, so the request has to
  // be refused before it is sent.
  injected.headers = {{"X-Bad", "a\r\nX-Injected: 1"}};
  const Outcome rejected = harness_.run(fetch(trusting, injected));
  ASSERT_FALSE(rejected.response.has_value());
  EXPECT_EQ(rejected.response.error().kind, ErrorKind::kOther);
  // The one entry is the 404 request from the start. The failed handshake and the refused header
  // both ended before a request reached the service.
  EXPECT_EQ(service_->requests().size(), 1u);
}

// A loopback port whose connections never complete: its one accept-queue place is taken and
// never drained, so the kernel drops further handshakes and a connect stays in progress.
class StalledPort {
 public:
  // Sets up the full queue in order: bind and listen, learn the port, then fill the queue with a
  // connection of its own. Both sockets stay open as long as the object does, since closing the
  // listener would turn the stalled connects into refusals.
  StalledPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    auto* any = reinterpret_cast<sockaddr*>(&address);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a port. getsockname writes it back into address through any,
    // so it must run before port_ and the connect below use it.
    const bool listening = ::bind(listener_, any, size) == 0 && ::listen(listener_, 0) == 0 &&
                           ::getsockname(listener_, any, &size) == 0;
    EXPECT_TRUE(listening);
    port_ = ntohs(address.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes this handshake by itself although no one calls accept, and the
    // connection then holds the one place in the queue.
    EXPECT_EQ(::connect(filler_, any, size), 0);
  }
  ~StalledPort() {
    ::close(filler_);
    ::close(listener_);
  }
  // The object owns two descriptors, and a copy would close them a second time.
  StalledPort(const StalledPort&) = delete;
  StalledPort& operator=(const StalledPort&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

// A request cancelled while it connects must leave nothing behind that a later connection
// could trip over: every follow-up request is answered promptly.
// Where the calling thread's stack stands now.
[[gnu::noinline]] std::uintptr_t stack_position() {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

// A request refused before it goes out completes while its task is still starting it. Each must
// come back in a turn of its own, not nested inside the task's await (the stack would then grow
// with every refusal until it ran out), and a reply that comes later still resumes the task.
TEST_F(HttpClientTest, RequestsRefusedAtTheStartDoNotNestTheAwaitingTask) {
  service_->add_route(RouteMatch::exact("GET", "/ok"), Reply::text(200, "ok"));
  Client& client = harness_.client(quick_profile(), *service_);
  constexpr std::size_t kRefusals = 10000;
  struct Run {
    std::size_t refused = 0;
    std::uintptr_t growth = 0;  // how far the stack went below where the first refusal left it
  };
  auto refuse_many = [&]() -> asio::awaitable<Run> {
    Run run;
    std::uintptr_t first = 0;
    for (std::size_t i = 0; i < kRefusals; ++i) {
      Request request = get(service_->url("/ok"));
      // The spaces make this an invalid method, so the request is refused before any connection is
      // needed and the failure is known at once.
      request.method = "NOT A METHOD";
      auto response = co_await client.send(std::move(request));
      if (!response && response.error().kind == ErrorKind::kOther) ++run.refused;
      const std::uintptr_t here = stack_position();
      if (i == 0) first = here;
      // The stack grows towards lower addresses, so deeper means smaller. The comparison comes
      // first because the difference is unsigned and would wrap to a huge number if here were
      // above first.
      if (here < first) run.growth = std::max(run.growth, first - here);
    }
    co_return run;
  };
  const Run run = harness_.run(refuse_many(), 60s);
  EXPECT_EQ(run.refused, kRefusals);
  // 16 KiB over 10,000 refusals is less than two bytes for each, so even one extra frame per
  // refusal would break the bound long before the last one.
  EXPECT_LT(run.growth, 16u << 10);
  // The counterpart to the refusals: an answer that arrives later, through the network, must still
  // resume the task.
  const Outcome outcome = harness_.run(fetch(client, get(service_->url("/ok"))));
  EXPECT_EQ(outcome.body.value_or(""), "ok");
  EXPECT_EQ(client.easy_handles(), 0u);
}

TEST_F(HttpClientTest, RequestsAfterCancelledConnectsAreAnswered) {
  service_->add_route(RouteMatch::exact("GET", "/ok"), Reply::text(200, "ok"));
  const StalledPort stalled;
  Client& client = harness_.client(stream_client_profile(), *service_);  // no read limit
  using namespace asio::experimental::awaitable_operators;
  auto loop = [&]() -> asio::awaitable<int> {
    int stalled_follow_ups = 0;
    for (int i = 0; i < 40; ++i) {
      // The delays run through 0, 500, 1000 and 1500 microseconds, so the cancels fall at
      // different points of starting the connect.
      asio::steady_timer cancel(co_await asio::this_coro::executor,
                                std::chrono::microseconds((i % 4) * 500));
      co_await (client.send(get(stalled.url())) || cancel.async_wait(asio::use_awaitable));
      // The stream profile has no read limit, so a request whose wakeup got lost would wait
      // without end. This timer turns such a hang into a counted failure.
      asio::steady_timer limit(co_await asio::this_coro::executor, 5s);
      auto follow_up = co_await (fetch(client, get(service_->url("/ok"))) ||
                                 limit.async_wait(asio::use_awaitable));
      // The index is checked first, since std::get<0> throws when the timer won.
      if (follow_up.index() != 0 || !std::get<0>(follow_up).body) ++stalled_follow_ups;
    }
    co_return stalled_follow_ups;
  };
  EXPECT_EQ(harness_.run(loop(), 120s), 0);
  EXPECT_EQ(client.easy_handles(), 0u);
}

TEST_F(HttpClientTest, ManyTasksWithCancelsMixedInAreAllAnswered) {
  service_->add_route(RouteMatch::starts_with("GET", "/item/"), Reply::text(200, "item"));
  service_->add_route(RouteMatch::exact("GET", "/slow"),
                      Reply::chunks(200, {{"slow", std::chrono::milliseconds(3)}}));
  Client& client = harness_.client(stream_client_profile(), *service_);
  using namespace asio::experimental::awaitable_operators;
  constexpr int kTasks = 24;
  constexpr int kRequests = 30;
  // The coroutine reaches its captures through the lambda object, so task must live until the
  // coroutines started from it have ended. seed is a parameter and is copied into each frame.
  auto task = [&](int seed) -> asio::awaitable<int> {
    int stalled = 0;
    for (int i = 0; i < kRequests; ++i) {
      // Numbers the requests of all tasks without overlap: task 2 at i = 5 gives 2 * 30 + 5 = 65.
      const int n = seed * kRequests + i;
      // Every third request is raced against a delay below 4 ms; n = 30 gives 4110 % 4000 = 110
      // microseconds. With /slow sending its body after about 3 ms, cancels can fall before,
      // during or after the answer. Either side may win, so the result is ignored.
      if (n % 3 == 0) {
        asio::steady_timer cancel(co_await asio::this_coro::executor,
                                  std::chrono::microseconds((n * 137) % 4000));
        co_await (fetch(client, get(service_->url(n % 2 == 0 ? "/slow" : "/item/c"))) ||
                  cancel.async_wait(asio::use_awaitable));
        continue;
      }
      asio::steady_timer limit(co_await asio::this_coro::executor, 10s);
      auto answered = co_await (fetch(client, get(service_->url("/item/" + std::to_string(n)))) ||
                                limit.async_wait(asio::use_awaitable));
      if (answered.index() != 0 || std::get<0>(answered).body.value_or("") != "item") ++stalled;
    }
    co_return stalled;
  };
  std::vector<std::future<std::optional<int>>> tasks;
  // start does not wait for the coroutine to end, so all 24 tasks share the client and run
  // interleaved.
  for (int t = 0; t < kTasks; ++t) tasks.push_back(harness_.start(task(t)));
  int stalled = 0;
  for (auto& pending : tasks) {
    ASSERT_EQ(pending.wait_for(120s), std::future_status::ready);
    // A task that gives no value counts as 30 stalled requests, so it cannot pass for one without
    // failures.
    stalled += pending.get().value_or(kRequests);
  }
  EXPECT_EQ(stalled, 0);
  EXPECT_EQ(client.easy_handles(), 0u);
}

TEST_F(HttpClientTest, FoldedHeaderLinesAreJoinedAndBlankFoldsIgnored) {
  struct Case {
    std::string head;
    std::string value;
  };
  // A header line that begins with white space continues the line before it. "1" and "more" are
  // joined by one space however wide the fold is, and a fold of nothing but white space adds
  // nothing.
  const std::vector<Case> cases = {
      {"X-A: 1\r\n   \r\n", "1"},
      {"X-A: 1\r\n\t \t\r\n", "1"},
      {"X-A: 1\r\n  more\r\n", "1 more"},
      // The value ends without white space, as an unfolded one does.
      {"X-A: 1\r\n \t more \r\n", "1 more"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Sent as raw bytes, so that the folds reach the client exactly as written in the case.
    service_->add_route(RouteMatch::exact("GET", "/fold/" + std::to_string(i)),
                        Reply::raw_bytes("HTTP/1.1 200 OK\r\n" + cases[i].head +
                                         "Content-Length: 2\r\nConnection: close\r\n\r\nok"));
  }
  Client& client = harness_.client(quick_profile(), *service_);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].head);
    const Outcome outcome =
        harness_.run(fetch(client, get(service_->url("/fold/" + std::to_string(i)))));
    ASSERT_TRUE(outcome.response.has_value()) << outcome.response.error().message;
    EXPECT_EQ(outcome.response->header("x-a").value_or("<none>"), cases[i].value);
    EXPECT_EQ(outcome.body.value_or("error"), "ok");
  }
}

// A kept connection that dies under the next request (the server's idle close racing it, or a
// server that read the request, worked on it and died) is libcurl's cue to send that request
// again on a fresh connection. Only a replayable request may go again.
class KeptConnectionDiesTest : public HttpClientTest {
 protected:
  // The base SetUp has to run first, as it creates the service to which the routes are added.
  void SetUp() override {
    HttpClientTest::SetUp();
    service_->add_route(RouteMatch::exact("GET", "/warm"), Reply::text(200, "warm"));
    service_->add_route(RouteMatch::starts_with("", "/upload"), [this](const RequestRecord& r) {
      // The postfix increment lets the first upload see 0 and be dropped after it was read; the
      // next one sees 1 and is answered with the size it brought.
      if (uploads_++ == 0) return Reply::close_connection();  // read, then dropped unanswered
      return Reply::text(200, std::to_string(r.body_size));
    });
  }

  // The warm-up leaves an idle connection in the client's cache, so the request under test starts
  // on a used connection, which is the case in which libcurl sends again. The warm-up is a GET on
  // its own route and does not count in uploads_.
  std::expected<std::string, Error> warm_then_send(Client& client, Request request) {
    const Outcome warm = harness_.run(fetch(client, get(service_->url("/warm"))));
    EXPECT_EQ(warm.body.value_or("error"), "warm");
    const Outcome outcome = harness_.run(fetch(client, std::move(request)));
    return outcome.body;
  }

  std::atomic<int> uploads_{0};
};

TEST_F(KeptConnectionDiesTest, OnlyReplayableRequestsAreSentAgain) {
  enum class BodyKind { kNone, kWhole, kStreamed };
  struct Case {
    std::string method;
    BodyKind body;
    bool idempotency_key;
    bool sent_again;
  };
  // PUT and DELETE are idempotent by the HTTP standard, so they may go again. POST and PATCH are
  // not, whatever their body, and go again only when an Idempotency-Key lets the server recognise
  // the repeat.
  const std::vector<Case> cases = {
      {"POST", BodyKind::kWhole, false, false},    {"POST", BodyKind::kNone, false, false},
      {"POST", BodyKind::kStreamed, false, false}, {"PATCH", BodyKind::kWhole, false, false},
      {"POST", BodyKind::kWhole, true, true},      {"PUT", BodyKind::kWhole, false, true},
      {"DELETE", BodyKind::kNone, false, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method + " body " + std::to_string(static_cast<int>(c.body)) + " key " +
                 std::to_string(c.idempotency_key));
    // The service and its log are shared by all cases, so each case looks only at the records past
    // this count.
    const std::size_t before = service_->requests().size();
    uploads_ = 0;
    // A new client has an empty cache, so the warm-up opens a connection of its own and nothing is
    // carried over from the case before.
    Client& client = harness_.client(quick_profile(), *service_);
    Request request = get(service_->url("/upload/" + std::to_string(i)));
    request.method = c.method;
    if (c.idempotency_key) request.headers.push_back({"Idempotency-Key", "k-1"});
    // Shared ownership keeps the flag alive with the producer and lets copies of the producer see
    // that the piece was already given.
    auto given = std::make_shared<bool>(false);
    if (c.body == BodyKind::kWhole) request.body = std::string(100000, 'u');
    if (c.body == BodyKind::kStreamed) {
      request.body = StreamedBody{[given]() -> asio::awaitable<std::optional<std::string>> {
                                    if (*given) co_return std::nullopt;
                                    *given = true;
                                    co_return std::string(1000, 's');
                                  },
                                  1000};
    }

    const auto body = warm_then_send(client, std::move(request));
    auto records = service_->requests();
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(before));
    // Record 0 is the warm-up, record 1 the upload that was dropped, and record 2, if there is
    // one, the second attempt.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[1].connection_id, records[0].connection_id);  // the kept connection
    if (c.sent_again) {
      ASSERT_TRUE(body.has_value()) << body.error().message;
      // The service answers with the number of bytes it received: 100000 for a whole body and 0
      // for none. No case with a streamed body expects a second attempt.
      EXPECT_EQ(*body, c.body == BodyKind::kWhole ? "100000" : "0");
      ASSERT_EQ(records.size(), 3u);
      EXPECT_NE(records[2].connection_id, records[1].connection_id);
      // Equal hashes show that the second attempt carried the body from its first byte, not from
      // where the first attempt stopped.
      EXPECT_EQ(records[2].body_sha256, records[1].body_sha256);
    } else {
      ASSERT_FALSE(body.has_value());
      EXPECT_EQ(body.error().kind, ErrorKind::kOther);
      EXPECT_THAT(body.error().message, HasSubstr("/upload/"));
      EXPECT_EQ(records.size(), 2u);
    }
  }
}

// A PUT may be repeated, but a producer cannot be started over once its piece is gone. The second
// attempt therefore fails at the rewind, and the error has to say so.
TEST_F(KeptConnectionDiesTest, StreamedBodyOfAReplayableRequestCannotBeSentAgainAndFailsClearly) {
  Client& client = harness_.client(quick_profile(), *service_);
  Request put = get(service_->url("/upload"));
  put.method = "PUT";
  bool given = false;
  put.body = StreamedBody{[&]() -> asio::awaitable<std::optional<std::string>> {
                            if (given) co_return std::nullopt;
                            given = true;
                            co_return std::string(1000, 's');
                          },
                          1000};

  const auto body = warm_then_send(client, std::move(put));
  ASSERT_FALSE(body.has_value());
  EXPECT_THAT(body.error().message, HasSubstr("/upload"));
  ASSERT_FALSE(body.error().causes.empty());
  EXPECT_THAT(body.error().causes.front(), HasSubstr("rewind"));
  // Only the warm-up and the first attempt arrived; no second request with a missing or partial
  // body was sent.
  EXPECT_EQ(service_->requests().size(), 2u);
}

TEST_F(HttpClientTest, ReadAllStopsAtTheLimitAndDestroyingTheClientEndsTransfers) {
  service_->add_route(RouteMatch::exact("GET", "/big"), Reply::text(200, std::string(5000, 'b')));
  service_->add_route(RouteMatch::exact("GET", "/never"), Reply::never_answer());
  Client& client = harness_.client(quick_profile(), *service_);
  auto limited = [&]() -> asio::awaitable<std::expected<std::string, Error>> {
    auto response = co_await client.send(get(service_->url("/big")));
    if (!response) co_return std::unexpected(response.error());
    // The body has 5000 bytes, so reading it with a limit of 1000 must give an error and not the
    // first 1000 bytes.
    co_return co_await response->read_all(1000);
  };
  const auto body = harness_.run(limited());
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind, ErrorKind::kBody);

  // Owned by the test and not by the harness, so that the client can be destroyed while its
  // request is still waiting.
  auto owned = std::make_unique<Client>(harness_.context().get_executor(), quick_profile(),
                                        ClientInjections{.ca_pem = service_->ca_pem()});
  auto pending = harness_.start(owned->send(get(service_->url("/never"))));
  ASSERT_TRUE(service_->wait_for_completed(1, 5s));  // /big done; now wait for /never to arrive
  // A request that gets no answer does not count as completed, so its arrival is polled for in the
  // log, for up to 100 * 10 ms = 1 s.
  for (int i = 0; i < 100 && service_->requests().size() < 2; ++i)
    std::this_thread::sleep_for(10ms);
  owned.reset();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  const auto result = std::move(*pending.get());
  ASSERT_FALSE(result.has_value());
  // The awaiting coroutine itself was not cancelled here, so it does get an error to look at. That
  // differs from a cancelled wait, which ends the coroutine with an exception.
  EXPECT_EQ(result.error().kind, ErrorKind::kCancelled);
}

}  // namespace
}  // namespace tessary::net::http

namespace tessary::net::http {
namespace {

TEST(HttpClientProxy, AnExplicitProxyReplacesTheEnvironments) {
  auto started = FakeService::start();
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::unique_ptr<FakeService> proxy = std::move(*started);
  // A client that talks to an HTTP proxy puts the full address in the request line, so this match
  // also shows that the request was sent as a proxy request. Names under .invalid do not resolve,
  // so a direct request could not have succeeded.
  proxy->add_route(RouteMatch::when([](const RequestRecord& record) {
                     return record.target == "http://ingest.invalid/api/1/envelope/";
                   }),
                   Reply::text(200, "via proxy"));
  proxy->add_route(RouteMatch::exact("GET", "/direct"), Reply::text(200, "direct"));
  ClientHarness harness;  // destroyed before the service

  ClientProfile through = request_client_profile();
  through.proxy = proxy->origin();
  Client& proxied = harness.client(through, ClientInjections{});
  const Outcome via = harness.run(fetch(proxied, get("http://ingest.invalid/api/1/envelope/")));
  EXPECT_EQ(via.body.value_or(""), "via proxy");

  // The environment names a proxy that does not answer; "" sends the request straight.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("NO_PROXY", "", 1);
  // Emptying NO_PROXY above matters as well: an exemption already in the environment could let the
  // request go straight even if the profile's "" were ignored.
  ClientProfile none = request_client_profile();
  none.proxy = "";
  Client& direct = harness.client(none, ClientInjections{});
  // The variables must stay set until this run is over, as they are what the profile's empty proxy
  // has to override.
  const Outcome straight = harness.run(fetch(direct, get(proxy->url("/direct"))));
  ::unsetenv("http_proxy");
  ::unsetenv("NO_PROXY");
  EXPECT_EQ(straight.body.value_or(""), "direct");
}

}  // namespace
}  // namespace tessary::net::http
