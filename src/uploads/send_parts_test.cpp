/*
 * Exercises the sending of a file's parts, first through its pure helpers (layout check, etag
 * reading, argument reading, retry delay) and then through whole jobs run against a local TLS
 * service. A job test usually sets a script that decides the reply by order of arrival, starts the
 * job as a future, and waits until the engine sits in a back-off or an attempt before it moves the
 * manual clock, kicks or cancels. The future's value, the service's request records and the event
 * log are then compared with what the case expects. The script and the arrival numbers are shared
 * between the test's thread and the service's, so mutex_ guards them.
 */
#include "uploads/send_parts.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/async/blocking.hpp"
#include "base/async/test_support.hpp"
#include "config/deployment.hpp"
#include "gateway/gateway_commands.hpp"
#include "support/fake_service/fake_service.hpp"
#include "uploads/upload_test_support.hpp"

namespace tessary::uploads {
namespace {

using namespace std::chrono_literals;
using gateway::GatewayError;
using testing::error_of;
using testing::invalid;
using PartsResult = std::expected<std::vector<SentPart>, GatewayError>;

constexpr std::uint64_t kMiB = 1 << 20;

// The parts must cover the length with no part left over: 10 bytes in parts of 4 need exactly 3
// (4, 4 and 2), so 2 parts fall short and a fourth would start at 12, past the end. An empty file
// still takes one part.
TEST(PartLayout, AcceptsOnlyPartsThatCoverTheFileExactly) {
  struct Case {
    std::uint64_t length, part_bytes;
    std::uint32_t part_count;
    bool ok;
  };
  // The first four rows pin both upper bounds: a part may hold 32 MiB and a file 2048 MiB, and one
  // byte more of either is refused. The 65-part row fails by its length, since a far larger part
  // count is accepted further down.
  const std::vector<Case> cases = {
      {32 * kMiB, 32 * kMiB, 1, true},
      {32 * kMiB + 1, 32 * kMiB + 1, 1, false},
      {2048 * kMiB, 32 * kMiB, 64, true},
      {2048 * kMiB + 1, 32 * kMiB, 65, false},
      {10, 0, 3, false},
      {10, 4, 0, false},
      {10, 4, 3, true},
      {10, 4, 2, false},
      {10, 4, 4, false},
      {0, 4, 1, true},
      {0, 4, 2, false},
      // The product would overflow 64 bits if part_bytes were not bounded first.
      {10, std::uint64_t{1} << 63, 2, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(part_layout_ok(c.length, c.part_bytes, c.part_count), c.ok)
        << c.length << " " << c.part_bytes << " " << c.part_count;
  }
}

// An object under "data" decides alone: with no etag inside it, the top-level one is not
// consulted. A "data" that is no object, like "d", is passed over and the top level is read.
TEST(PartEtag, ComesFromDataOrTheTopLevelAndMustBeAString) {
  const std::string no_etag =
      gateway::gateway_error_serialize(GatewayError::serialization("a part answered no etag"));
  // An empty second member stands for the expected failure, which is the same error for a wrong
  // type, a missing key, an array and a body that does not parse.
  for (const auto& [body, etag] : std::vector<std::pair<std::string, std::string>>{
           {R"({"data":{"etag":"x"}})", "x"},
           {R"({"etag":"x"})", "x"},
           {R"({"data":{"etag":"x"},"etag":"y"})", "x"},
           {R"({"data":"d","etag":"y"})", "y"},
           {R"({"data":{"etag":5}})", ""},
           {R"({"data":{},"etag":"y"})", ""},
           {R"(["etag"])", ""},
           {"not json", ""},
           {"", ""},
       }) {
    const auto read = part_etag(body);
    EXPECT_EQ(read ? *read : gateway::gateway_error_serialize(read.error()),
              etag.empty() ? no_etag : etag)
        << body;
  }
}

// The first five positions are required and the last two fall back to an empty skip list and
// background priority. The struct's length in the error text is still 7, as it counts the optional
// ones too.
TEST(SendPartsArgsRead, TheArrayFormMayLeaveOutSkipAndPriority) {
  const std::string head =
      R"(["j",{"token":"t"},{"kind":"set","collectionId":"c","uploadId":"u"},4,3)";
  struct Case {
    std::string tail;
    std::vector<std::uint32_t> skip;
    UploadPriority priority;
  };
  for (const Case& c : std::vector<Case>{
           {"]", {}, UploadPriority::kBackground},
           {",[2]]", {2}, UploadPriority::kBackground},
           {R"(,[2],"send"])", {2}, UploadPriority::kSend},
       }) {
    // The head has no closing bracket, so each tail has to supply it after whatever optional
    // elements it adds.
    auto read = json::read_as<SendPartsArgs>(head + c.tail);
    ASSERT_TRUE(read.has_value()) << c.tail << ": " << read.error().to_string();
    EXPECT_EQ(read->job_id, "j");
    EXPECT_EQ(read->part_bytes, 4u);
    EXPECT_EQ(read->part_count, 3u);
    EXPECT_EQ(read->skip, c.skip) << c.tail;
    EXPECT_EQ(read->priority, c.priority) << c.tail;
  }
  // Four elements leave out part_count, the last of the required ones.
  auto four = json::read_as<SendPartsArgs>(
      R"(["j",{"token":"t"},{"kind":"set","collectionId":"c","uploadId":"u"},4])");
  ASSERT_FALSE(four.has_value());
  EXPECT_EQ(four.error().message,
            "invalid length 4, expected struct SendPartsArgs with 7 elements");
}

// A Retry-After given by the service is used as it is, zero included, up to 300 s. Without one the
// wait is drawn from a range of 500 ms doubled per step and capped at 30 s.
TEST(RetryDelay, TakesRetryAfterUpTo300sElseADrawFromTheDoublingRange) {
  const send::StallPolicy policy;
  std::vector<std::uint64_t> asked;
  // Records the upper bound asked for and returns its half, so that the test sees the range itself
  // and the result stays predictable: step 0 asks for 500 and gives 250 ms.
  auto draw = [&](std::uint64_t max) {
    asked.push_back(max);
    return max / 2;
  };
  EXPECT_EQ(upload_retry_delay(3, 7, policy, draw), 7s);
  EXPECT_EQ(upload_retry_delay(3, 0, policy, draw), 0s);
  EXPECT_EQ(upload_retry_delay(3, 900, policy, draw), 300s);
  // A delay named by the service must not use up a random draw.
  EXPECT_TRUE(asked.empty());
  // Step 5 gives 500 * 32 = 16000, and step 6 would give 32000, so the cap takes over there. The
  // huge last value checks that the doubling does not wrap around for a long-running job.
  for (std::uint32_t steps : {0u, 1u, 5u, 6u, 16u, 17u, 4'000'000'000u})
    (void)upload_retry_delay(steps, std::nullopt, policy, draw);
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{500, 1000, 16000, 30000, 30000, 30000, 30000}));
  EXPECT_EQ(upload_retry_delay(0, std::nullopt, policy, draw), 250ms);
}

// The service's part route: checks every part's digest (400 on a mismatch) and answers what the
// test's script says for the n-th request to arrive, by default {"etag":"e-{part}"}.
class SendPartsTest : public testing::UploadFixture {
 protected:
  using Script = std::function<std::optional<test::Reply>(std::size_t index, std::uint32_t part)>;

  // The service has to be up first, because the gateway's client needs its port and its CA before
  // it can be built. The token goes in last, once gateway_ exists and has been initialised.
  void SetUp() override {
    UploadFixture::SetUp();
    test::FakeServiceOptions options;
    options.tls = true;
    options.extra_names = {std::string(config::kApiHost), std::string(config::kAuthHost)};
    // The tests look at a body's size and digest, not at its bytes, so none need to be kept.
    options.body_capture_limit = 0;
    // A small receive buffer lets a service that has stopped reading hold the client back early,
    // which the test that cancels in mid-part depends on.
    options.receive_buffer_bytes = 64 << 10;
    auto service = test::FakeService::start(options);
    ASSERT_TRUE(service.has_value()) << service.error();
    service_ = std::move(*service);
    route_ = service_->add_route(
        test::RouteMatch::when([this](const test::RequestRecord& record) {
          // Holding the service's one thread here leaves the body unread.
          std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms_.exchange(0)));
          // Requests are numbered as they arrive: one whose body never arrives whole is
          // still counted.
          const std::lock_guard lock(mutex_);
          // The number is filed under the connection because answer() runs later and has just the
          // record to find it by. A further request on the same connection replaces the number, so
          // the script sees the newest one.
          arrival_of_[record.connection_id] = arrivals_++;
          return record.method == "PUT" && record.path().find("/parts/") != std::string::npos;
        }),
        [this](const test::RequestRecord& record) { return answer(record); });

    net::http::ClientInjections clients;
    clients.ca_pem = service_->ca_pem();
    // Both configured host names lead to the local service, so URLs and TLS names stay those of
    // the deployment while no request leaves the machine.
    for (auto host : {config::kApiHost, config::kAuthHost})
      clients.connect_to.push_back(
          {std::string(host), service_->port(), "127.0.0.1", service_->port()});
    gateway_ = std::make_shared<gateway::GatewayState>(runtime_.executor(), nullptr,
                                                       gateway::ClientInjection{clients, {}});
    const std::string port = std::to_string(service_->port());
    auto init = runtime_.block_on(gateway::gateway_init_command(
        "https://" + std::string(config::kAuthHost) + ":" + port,
        "https://" + std::string(config::kApiHost) + ":" + port, std::nullopt, gateway_));
    ASSERT_TRUE(init.has_value()) << init.error();
    set_token("tok-1");
  }
  // The runtime stops before the service, so that no upload coroutine is still talking to it when
  // it goes away.
  void TearDown() override {
    runtime_.stop();
    service_->stop();
    UploadFixture::TearDown();
  }

  // Blocks until the token is stored, so an attempt started after this call reads the new value.
  // The state and the token are coroutine parameters and so live in its frame across the co_await.
  // Passing nullopt empties the slot.
  void set_token(std::optional<std::string> token) {
    runtime_.block_on([](std::shared_ptr<gateway::GatewayState> state,
                         std::optional<std::string> token) -> boost::asio::awaitable<void> {
      auto slot = co_await gateway::gateway_token_write(*state);
      *slot = std::move(token);
    }(gateway_, std::move(token)));
  }
  // Replaces the script for requests answered from now on; arrival numbers run on and do not start
  // again at 0.
  void script(Script script) {
    const std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  test::Reply answer(const test::RequestRecord& record) {
    const std::string path = record.path();
    // The part number is the last path segment: ".../parts/3" gives 3. The route's matcher has
    // already made sure that "/parts/" is in the path.
    const auto part = static_cast<std::uint32_t>(std::stoul(path.substr(path.rfind('/') + 1)));
    std::optional<test::Reply> scripted;
    {
      const std::lock_guard lock(mutex_);
      const std::size_t index = arrival_of_[record.connection_id];
      // The script runs with mutex_ held, so it must not call script() or take the mutex itself;
      // that would deadlock.
      if (script_) scripted = script_(index, part);
    }
    // A scripted reply goes out before the digest is looked at. Only requests that the script
    // passes over with nullopt are checked.
    if (scripted) return *scripted;
    if (record.header("x-content-sha256") != record.body_sha256) {
      return test::Reply::text(400, "digest mismatch");
    }
    return test::Reply::text(200, R"({"etag":"e-)" + std::to_string(part) + R"("})",
                             "application/json");
  }

  // The space in "col 1" and the slash in "up/1" are there to show that the ids are escaped in the
  // request path.
  SendPartsArgs args(UploadSource source, std::uint64_t part_bytes, std::uint32_t part_count,
                     std::string job_id = "job-1") {
    SendPartsArgs out;
    out.job_id = std::move(job_id);
    out.source = std::move(source);
    out.target = SetPartsTarget{"col 1", "up/1"};
    out.part_bytes = part_bytes;
    out.part_count = part_count;
    return out;
  }
  // Returns at once, so several jobs can run side by side or be disturbed while they run. A log
  // passed in must outlive the job, since its sink is called from there.
  std::future<PartsResult> start(SendPartsArgs parts, testing::EventLog* log = nullptr) {
    return spawn(
        upload_send_parts_run(std::move(parts), (log ? *log : log_).sink(), manager_, gateway_));
  }
  PartsResult send(SendPartsArgs parts) { return start(std::move(parts)).get(); }

  // Writes to "file.bin" on each call, so a later call replaces the earlier content. The bytes
  // start 0x00, 0x1f, 0x3e, and the shifted term changes the pattern from one 4 KiB block to the
  // next.
  std::string file_of(std::uint64_t size) {
    std::string bytes(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31) ^ (i >> 12));
    return token_for(write_file("file.bin", bytes));
  }
  std::size_t requests() const { return service_->requests().size(); }
  bool requests_reach(std::size_t count) {
    return async::testing::eventually([&] { return requests() >= count; }, 10s);
  }
  // Moves the manual clock once a sleep waits on it, and lets the woken coroutines run.
  void advance(async::Clock::Duration duration) {
    // Waits in real time for a sleeper, since moving the clock before the sleep begins would not
    // count towards it. On a timeout ASSERT_TRUE leaves this helper alone and the calling test
    // goes on.
    ASSERT_TRUE(async::testing::eventually([&] { return clock_.pending_sleeps() > 0; }, 10s));
    clock_.advance(duration);
    clock_.wait_woken();
  }
  // A failed result gives an empty list, so comparing with the expected numbers also catches an
  // error.
  static std::vector<std::uint32_t> numbers(const PartsResult& parts) {
    std::vector<std::uint32_t> out;
    if (parts) {
      for (const SentPart& part : *parts) out.push_back(part.part_number);
    }
    return out;
  }

  // Waits until the engine is in a back-off wait, or in an attempt's race.
  void await_backoff() {
    ASSERT_TRUE(
        async::testing::eventually([&] { return manager_->retry_wake.waiter_count() > 0; }, 10s));
  }
  void await_attempt() {
    ASSERT_TRUE(
        async::testing::eventually([&] { return manager_->resume_wake.waiter_count() > 0; }, 10s));
  }
  // Gives a request that should not come the real time to arrive, ahead of a check that the count
  // has not changed.
  void settle() { std::this_thread::sleep_for(100ms); }
  std::string bearer(std::size_t index) {
    return service_->requests().at(index).header("authorization").value_or("");
  }

  // Set by a test before it starts a job and taken by the service's thread, hence atomic.
  std::atomic<int> hold_ms_{0};
  std::unique_ptr<test::FakeService> service_;
  // Identifies the part route when its peak concurrency is asked for.
  std::size_t route_ = 0;
  std::shared_ptr<gateway::GatewayState> gateway_;
  std::mutex mutex_;
  Script script_;                                    // under mutex_
  std::size_t arrivals_ = 0;                         // under mutex_
  std::map<std::uint64_t, std::size_t> arrival_of_;  // connection -> its request's number
};

// The length makes two full parts of 1 MiB and a last one of 12345 bytes. Parts travel in parallel
// and may arrive in any order, yet the result must be sorted by part number.
TEST_F(SendPartsTest, EveryMissingPartGoesOnceWithItsDigestAndTheRepliesComeInOrder) {
  const std::uint64_t length = 2 * kMiB + 12345;
  auto parts = args(TokenSource{file_of(length)}, kMiB, 3);
  parts.priority = UploadPriority::kSend;
  const PartsResult sent = send(parts);
  ASSERT_TRUE(sent.has_value()) << error_of(sent);
  ASSERT_EQ(numbers(sent), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ((*sent)[2].etag, "e-3");

  auto records = service_->requests();
  ASSERT_EQ(records.size(), 3u);
  // Keyed by path, so the order of arrival does not matter. With the count of 3 checked above,
  // three distinct keys also prove that no part was sent twice.
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& record : records) {
    EXPECT_EQ(record.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(record.header("content-type"), "application/octet-stream");
    EXPECT_EQ(record.header("x-content-sha256"), record.body_sha256);
    EXPECT_EQ(record.header("content-length"), std::to_string(record.body_size));
    sizes[record.path()] = record.body_size;
  }
  EXPECT_EQ(sizes, (std::map<std::string, std::uint64_t>{
                       {"/v2/collections/col%201/files/uploads/up%2F1/parts/1", kMiB},
                       {"/v2/collections/col%201/files/uploads/up%2F1/parts/2", kMiB},
                       {"/v2/collections/col%201/files/uploads/up%2F1/parts/3", 12345}}));
  EXPECT_EQ(log_.of<PartEvent>().size(), 3u);
  const auto progress = log_.of<ProgressEvent>();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().bytes, length) << "a forced last progress event";
  EXPECT_FALSE(job_running("job-1"));
}

// Ten bytes in parts of 4 make parts 1 to 3. Skipped parts cause no request and do not appear in
// the result, but their bytes count in the progress.
TEST_F(SendPartsTest, SkippedPartsCountAsSentAndAreNotListed) {
  const std::string token = file_of(10);
  auto parts = args(TokenSource{token}, 4, 3);
  // A repeated number and one past the last part are both tolerated; just part 2 is really left
  // out.
  parts.skip = {2, 2, 9};
  const PartsResult sent = send(parts);
  EXPECT_EQ(numbers(sent), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(requests(), 2u);

  // A log of its own keeps the first job's events out of the count. With nothing left to send, the
  // job emits a single progress event that already stands at all 10 bytes.
  testing::EventLog all_skipped;
  parts.skip = {1, 2, 3};
  const PartsResult none = start(parts, &all_skipped).get();
  ASSERT_TRUE(none.has_value()) << error_of(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(requests(), 2u);
  ASSERT_EQ(all_skipped.events().size(), 1u);
  EXPECT_EQ(all_skipped.of<ProgressEvent>().at(0).bytes, 10u);

  // An empty file is one part of 0 bytes.
  const PartsResult empty = send(args(TokenSource{token_for(write_file("e", ""))}, 4, 1));
  EXPECT_EQ(numbers(empty), std::vector<std::uint32_t>{1});
  EXPECT_EQ(service_->requests().back().body_size, 0u);

  // Four parts of 4 bytes are one too many for 10, and the job is refused with a message of its
  // own instead of sending what would fit.
  EXPECT_EQ(error_of(send(args(TokenSource{token}, 4, 4))),
            invalid("the parts do not cover the file"));
  EXPECT_EQ(error_of(send(args(TokenSource{"nope"}, 4, 3))), invalid("unknown file token"));
}

struct SlotCase {
  std::size_t jobs;
  UploadPriority priority;
  std::size_t peak;
};
class SlotCapTest : public SendPartsTest, public ::testing::WithParamInterface<SlotCase> {};

// The 60 ms delay keeps replies back long enough for requests to overlap, so the peak shows the
// cap and not how fast the service answers. Each job has 10 parts, more than any cap here.
TEST_P(SlotCapTest, SlotsBoundTheRequestsInFlight) {
  test::Reply slow = test::Reply::text(200, R"({"etag":"slow"})");
  slow.head_delay = 60ms;
  script([slow](std::size_t, std::uint32_t) { return slow; });
  const std::string token = file_of(10 * 1000);
  std::vector<std::future<PartsResult>> results;
  for (std::size_t j = 0; j < GetParam().jobs; ++j) {
    auto parts = args(TokenSource{token}, 1000, 10, "job-" + std::to_string(j));
    parts.priority = GetParam().priority;
    results.push_back(start(parts));
  }
  for (auto& result : results) EXPECT_EQ(numbers(result.get()).size(), 10u);
  EXPECT_EQ(service_->peak_concurrency(route_), GetParam().peak);
  EXPECT_EQ(log_.of<PartEvent>().size(), 10 * GetParam().jobs);
}

// One job stops at 3 slots even at send priority, two background jobs share 3 between them, and
// two send jobs reach 4 together. The caps therefore hold across jobs as well as within one.
INSTANTIATE_TEST_SUITE_P(Jobs, SlotCapTest,
                         ::testing::Values(SlotCase{1, UploadPriority::kSend, 3},
                                           SlotCase{2, UploadPriority::kBackground, 3},
                                           SlotCase{2, UploadPriority::kSend, 4}));

struct StatusCase {
  int status;
  std::size_t requests;  // until the job fails
};
class StatusTest : public SendPartsTest, public ::testing::WithParamInterface<StatusCase> {};

// A busy answer (429, 503) is tried 6 times in all, a 400 three times and a 404 once. The job then
// fails with the status and text of the answer, and no part event is logged.
TEST_P(StatusTest, AnswersAreRetriedByStatus) {
  const int status = GetParam().status;
  // Retry-After 0: the back-off waits exactly nothing.
  test::Reply refusal = test::Reply::text(status, "no " + std::to_string(status));
  refusal.headers.push_back({"Retry-After", "0"});
  script([refusal](std::size_t, std::uint32_t) { return refusal; });
  const PartsResult sent = send(args(TokenSource{file_of(10)}, 10, 1));
  EXPECT_EQ(error_of(sent),
            gateway::gateway_error_serialize(GatewayError::http(static_cast<std::uint16_t>(status),
                                                                "no " + std::to_string(status))));
  EXPECT_EQ(requests(), GetParam().requests);
  EXPECT_TRUE(log_.of<PartEvent>().empty());
}

INSTANTIATE_TEST_SUITE_P(Statuses, StatusTest,
                         ::testing::Values(StatusCase{429, 6}, StatusCase{503, 6},
                                           StatusCase{400, 3}, StatusCase{404, 1}));

// With exact set, the test also checks that nothing is sent 1 ms before the wait is over. A random
// back-off can end at any earlier moment, so there the full range is simply let pass.
struct RetryAfterCase {
  std::string header;
  std::chrono::milliseconds wait;
  bool exact;
};
class RetryAfterTest : public SendPartsTest,
                       public ::testing::WithParamInterface<RetryAfterCase> {};

TEST_P(RetryAfterTest, ABackOffWaitsWhatTheServiceAsked) {
  test::Reply busy = test::Reply::text(503, "busy");
  busy.headers.push_back({"Retry-After", GetParam().header});
  // The first request alone is refused; the second gets the default etag and ends the job.
  script([busy](std::size_t index, std::uint32_t) {
    return index == 0 ? std::optional(busy) : std::nullopt;
  });
  auto result = start(args(TokenSource{file_of(10)}, 10, 1));
  await_backoff();
  if (GetParam().exact) {
    clock_.advance(GetParam().wait - 1ms);
    clock_.wait_woken();
    settle();
    EXPECT_EQ(requests(), 1u) << "not a moment early";
    clock_.advance(1ms);
  } else {
    clock_.advance(GetParam().wait);
  }
  EXPECT_EQ(numbers(result.get()), std::vector<std::uint32_t>{1});
  EXPECT_EQ(requests(), 2u);
}

// A leading plus sign is accepted as a number, and 900 is cut to 300 s.
INSTANTIATE_TEST_SUITE_P(
    Headers, RetryAfterTest,
    ::testing::Values(RetryAfterCase{"7", 7s, true}, RetryAfterCase{"+7", 7s, true},
                      RetryAfterCase{"900", 300s, true},
                      // A date is no delay: the first random back-off is at most 0.5 s.
                      RetryAfterCase{"Wed, 21 Oct 2015 07:28:00 GMT", 500ms, false}));

// The first answer asks for a wait of 900 s and the second request is left hanging, so the job can
// finish only if the kick ends the wait and the resume abandons the open attempt.
TEST_F(SendPartsTest, AKickEndsABackOffAndAResumeResendsTheAttemptInFlight) {
  test::Reply busy = test::Reply::text(503, "busy");
  busy.headers.push_back({"Retry-After", "900"});
  script([busy](std::size_t index, std::uint32_t) {
    if (index == 0) return std::optional(busy);
    if (index == 1) return std::optional(test::Reply::never_answer());
    return std::optional<test::Reply>();
  });
  auto result = start(args(TokenSource{file_of(10)}, 10, 1));
  await_backoff();
  uploads_kick(*manager_);
  ASSERT_TRUE(requests_reach(2));
  // The request's arrival does not yet show that the attempt is listening; the notification has to
  // find a waiter there.
  await_attempt();
  manager_->resume_wake.notify_all();
  EXPECT_EQ(numbers(result.get()), std::vector<std::uint32_t>{1});
  EXPECT_EQ(requests(), 3u) << "no clock moved: neither restart waited";
}

TEST_F(SendPartsTest, A401AsksForANewTokenAndRetriesWithIt) {
  test::Reply refused = test::Reply::text(401, "who");
  // A new token 2 s after the refusal: the retry follows within one poll, with it.
  script([refused](std::size_t index, std::uint32_t) {
    return index == 0 ? std::optional(refused) : std::nullopt;
  });
  auto renewed = start(args(TokenSource{file_of(10)}, 10, 1));
  ASSERT_TRUE(requests_reach(1));
  ASSERT_TRUE(async::testing::eventually([&] { return !log_.of<AuthEvent>().empty(); }));
  // Twenty polls of 100 ms make the 2 s. They are taken one at a time, so that each poll really
  // runs and finds the old token still in place.
  for (int i = 0; i < 20; ++i) advance(100ms);
  settle();
  EXPECT_EQ(requests(), 1u);
  set_token("tok-2");
  advance(100ms);
  EXPECT_EQ(numbers(renewed.get()), std::vector<std::uint32_t>{1});
  EXPECT_EQ(bearer(1), "Bearer tok-2");
  EXPECT_EQ(log_.of<AuthEvent>().size(), 1u);
}

// The engine asks for a new token once and polls for it. After 15 s it tries again with the token
// it has, and a second 401 is final.
TEST_F(SendPartsTest, WithoutANewTokenA401IsRetriedAfter15sAndASecondOneFails) {
  test::Reply refused = test::Reply::text(401, "who");
  script([refused](std::size_t, std::uint32_t) { return std::optional(refused); });
  auto result = start(args(TokenSource{file_of(10)}, 10, 1));
  ASSERT_TRUE(async::testing::eventually([&] { return !log_.of<AuthEvent>().empty(); }));
  // 149 steps reach 14.9 s, where no second request may have gone out; the next step completes the
  // 15 s.
  for (int i = 0; i < 149; ++i) advance(100ms);
  settle();
  EXPECT_EQ(requests(), 1u);
  advance(100ms);
  EXPECT_EQ(error_of(result.get()),
            gateway::gateway_error_serialize(GatewayError::http(401, "who")));
  EXPECT_EQ(requests(), 2u);
  EXPECT_EQ(bearer(1), "Bearer tok-1");
}

// The job is caught in its back-off, the file is changed there and the kick starts the next
// attempt. That attempt must notice the change before it sends anything, so the count stays at 1.
TEST_F(SendPartsTest, ATokenFileRewrittenBetweenAttemptsFails) {
  test::Reply busy = test::Reply::text(503, "busy");
  busy.headers.push_back({"Retry-After", "900"});
  script([busy](std::size_t, std::uint32_t) { return std::optional(busy); });
  const std::string token = file_of(10);
  auto result = start(args(TokenSource{token}, 10, 1));
  await_backoff();
  write_file("file.bin", "0123456789");
  // The new content has the same 10 bytes in length, so size alone tells nothing. The modification
  // time is set to a fixed past value, which differs however coarse the file system's clock is;
  // UTIME_OMIT leaves the access time alone.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (folder_ / "file.bin").c_str(), times, 0), 0);
  uploads_kick(*manager_);
  EXPECT_EQ(error_of(result.get()),
            invalid("file_changed: the file changed while it was uploading"));
  EXPECT_EQ(requests(), 1u);
}

// The token is issued while the path is a regular file. Opening a FIFO for reading normally blocks
// until a writer opens it, which would tie up a blocking thread for good, so the reader must find
// out the file's type without that wait.
TEST_F(SendPartsTest, ATokenFileSwappedForAFifoFailsWithoutWaitingForAWriter) {
  const std::string token = file_of(10);
  const std::string path = (folder_ / "file.bin").string();
  swap_for_fifo(path);
  auto result = start(args(TokenSource{token}, 10, 1));
  ASSERT_TRUE(ready_without_writer(result, path)) << "the part's reader waited in open()";
  EXPECT_EQ(error_of(result.get()), invalid("file could not be read: not a regular file"));
  EXPECT_EQ(requests(), 0u);
}

// Answers that go on without end: the engine reads what can matter and stops, rather than
// holding the rest in memory until the answer window (never reached on the manual clock) ends.
TEST_F(SendPartsTest, AnEndlessAnswerIsReadOnlyAsFarAsItCanMatter) {
  // Sends the head and 256 KiB of spaces, then leaves the chunked body open, so a client that
  // reads to the end does not finish. Spaces are valid after a JSON value, so the etag's text
  // itself is well formed.
  auto endless = [](int status, std::string head) {
    test::Reply reply = test::Reply::chunks(status, {{head + std::string(256 << 10, ' ')}});
    reply.framing = test::Framing::kChunked;
    reply.ending = test::Ending::kHang;
    return reply;
  };
  const std::string token = file_of(10);
  script(
      [&](std::size_t, std::uint32_t) { return std::optional(endless(200, R"({"etag":"e-1"})")); });
  auto accepted = start(args(TokenSource{token}, 10, 1));
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready)
      << "the 2xx answer was read to its end";
  // A success body that runs on past what the engine reads counts as having no etag, even though
  // one stands at its start.
  EXPECT_EQ(error_of(accepted.get()), gateway::gateway_error_serialize(
                                          GatewayError::serialization("a part answered no etag")));

  script([&](std::size_t, std::uint32_t) { return std::optional(endless(403, "denied")); });
  auto refused = start(args(TokenSource{token}, 10, 1, "job-2"));
  ASSERT_EQ(refused.wait_for(10s), std::future_status::ready)
      << "the error text was read to its end";
  const auto failure = refused.get();
  ASSERT_FALSE(failure.has_value());
  EXPECT_EQ(failure.error().status, 403);
  // The error text is cut at the limit and keeps its beginning.
  EXPECT_EQ(failure.error().body.size(), kErrorTextLimit);
  EXPECT_TRUE(failure.error().body.starts_with("denied"));
}

// The 401 makes the engine emit an AuthEvent, and the sink throws from inside that call. The
// exception's text must reach the caller as the job's error, where it could otherwise pass for a
// cancel.
TEST_F(SendPartsTest, AWorkerThatThrowsFailsTheJobRatherThanCancellingIt) {
  script([](std::size_t, std::uint32_t) { return std::optional(test::Reply::text(401, "again")); });
  testing::EventLog throwing;
  throwing.on_event([](const UploadProgressEvent& event) {
    if (std::holds_alternative<AuthEvent>(event)) throw std::runtime_error("the sink broke");
  });
  auto result = start(args(TokenSource{file_of(10)}, 10, 1), &throwing);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(error_of(result.get()), invalid("upload stopped: the sink broke"));
}

// Measured by the heap: the engine once listed every part number up front (564 MiB here).
TEST_F(SendPartsTest, ALayoutOfMillionsOfPartsStartsWithoutListingThem) {
  // One byte per part, so this is both the file's length and the part count: 134217728, well
  // inside the 2048 MiB a file may have.
  constexpr std::uint64_t kParts = std::uint64_t{1} << 27;
  test::Reply busy = test::Reply::text(503, "busy");
  busy.headers.push_back({"Retry-After", "900"});
  script([busy](std::size_t, std::uint32_t) { return std::optional(busy); });
  const std::string token = token_for(sparse_file("wide.bin", kParts));
  const std::size_t before = ::mallinfo2().uordblks;
  SendPartsArgs wide = args(TokenSource{token}, 1, static_cast<std::uint32_t>(kParts));
  // Duplicates, a 0 and a number past the end must not upset an engine that walks the part numbers
  // without a list.
  wide.skip = {2, 2, 0, static_cast<std::uint32_t>(kParts) + 1};
  auto result = start(std::move(wide));
  await_backoff();
  // The sizes are unsigned; taking the smaller value keeps the difference from wrapping when the
  // heap has shrunk since the first reading.
  const std::size_t grown = ::mallinfo2().uordblks - std::min(before, ::mallinfo2().uordblks);
  EXPECT_LT(grown, std::size_t{64} << 20);
  // The job is in a 900 s back-off on a clock that nobody moves, so a cancel is what ends it.
  uploads_cancel(*manager_, "job-1");
  EXPECT_EQ(error_of(result.get()), invalid("cancelled"));
}

TEST_F(SendPartsTest, ACancelMidPartLeavesNoReaderBehind) {
  // The service takes nothing of the body for a while: the client stops taking pieces and the
  // file's reader fills its queue and waits.
  hold_ms_ = 1500;
  auto result = start(args(TokenSource{file_of(16 * kMiB)}, 16 * kMiB, 1));
  await_attempt();
  // Long enough for the reader to fill its queue, yet well within the 1.5 s hold, so the cancel
  // meets a reader that is blocked.
  std::this_thread::sleep_for(300ms);
  uploads_cancel(*manager_, "job-1");
  EXPECT_EQ(error_of(result.get()), invalid("cancelled"));
  // Both blocking threads are free: two jobs that need each other both run.
  struct Meeting {
    std::mutex mutex;
    std::condition_variable arrived_changed;
    int arrived = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  auto meet = [meeting] {
    std::unique_lock lock(meeting->mutex);
    ++meeting->arrived;
    meeting->arrived_changed.notify_all();
    // Each call returns true only if the other arrives within 2 s. Were one of the two threads
    // still held by the file's reader, the second call could not start and the first would time
    // out with false.
    return meeting->arrived_changed.wait_for(lock, 2s, [&] { return meeting->arrived == 2; });
  };
  auto first = spawn(async::run_blocking(runtime_.blocking_pool(), meet));
  auto second = spawn(async::run_blocking(runtime_.blocking_pool(), meet));
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_FALSE(job_running("job-1"));
}

class NoProgressTest : public SendPartsTest, public ::testing::WithParamInterface<bool> {};

// Both kinds of trouble must end the part after 600 s on the manual clock: an answer that never
// comes, and a connection that is reset on each try. The 30 s limit is real time and merely keeps
// a broken engine from hanging the test.
TEST_P(NoProgressTest, NoProgressFor600sFailsThePart) {
  const bool stalls = GetParam();
  script([stalls](std::size_t, std::uint32_t) {
    return std::optional(stalls ? test::Reply::never_answer() : test::Reply::reset_connection());
  });
  auto result = start(args(TokenSource{file_of(10)}, 10, 1));
  const auto began = clock_.steady_now();
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (result.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < give_up) {
    // Time moves in back-off waits; during an attempt only when it is to stall, so that a
    // broken connection is seen as broken first.
    const bool waiting = async::testing::eventually(
        [&] {
          return manager_->retry_wake.waiter_count() > 0 ||
                 (stalls && manager_->resume_wake.waiter_count() > 0);
        },
        200ms);
    if (waiting) {
      // Steps of 5 s need at least 120 rounds to reach 600 s, which gives the engine many chances
      // to notice the lack of progress.
      clock_.advance(5s);
      clock_.wait_woken();
    }
  }
  // The cancel lets the get() below return after a failure has been noted, instead of blocking for
  // good.
  if (result.wait_for(0s) != std::future_status::ready) {
    ADD_FAILURE() << "still running after " << (clock_.steady_now() - began) / 1s << " s: requests "
                  << requests() << " sleeps " << clock_.pending_sleeps();
    uploads_cancel(*manager_, "job-1");
  }
  const PartsResult failed = result.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, GatewayError::Kind::kNetwork);
  // Silence is reported as a stall, while resets keep the network error that they caused.
  if (stalls) {
    EXPECT_EQ(failed.error().message, "the upload stalled");
  } else {
    EXPECT_NE(failed.error().message, "the upload stalled");
  }
  EXPECT_GE(clock_.steady_now() - began, 600s);
}

INSTANTIATE_TEST_SUITE_P(Stalls, NoProgressTest, ::testing::Bool());

// The 10 bytes make parts of 6 and 4, each asked for by one NeedEvent. The first request gets a
// 503, so one part is sent twice, from the bytes already held: 3 requests, 2 needs.
TEST_F(SendPartsTest, AWebviewPartIsPulledOnceAndKeptForItsRetries) {
  test::Reply busy = test::Reply::text(503, "busy");
  busy.headers.push_back({"Retry-After", "0"});
  script([busy](std::size_t index, std::uint32_t) {
    return index == 0 ? std::optional(busy) : std::nullopt;
  });
  auto parts = args(WebviewSource{"blob:1", 10}, 6, 2);
  parts.target = ChatPartsTarget{"at-1"};
  auto result = start(parts);
  // Lives outside the polled lambda, which runs many times, so that each need is fed once.
  std::size_t fed = 0;
  ASSERT_TRUE(async::testing::eventually([&] {
    const auto needs = log_.of<NeedEvent>();
    for (; fed < needs.size(); ++fed) {
      EXPECT_EQ(feed("job-1", needs[fed].seq, shell::Bytes(needs[fed].len, 'w')), "null");
    }
    return result.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_EQ(numbers(result.get()), (std::vector<std::uint32_t>{1, 2}));
  const auto needs = log_.of<NeedEvent>();
  ASSERT_EQ(needs.size(), 2u) << "one need per part, however many attempts";
  EXPECT_EQ(requests(), 3u);
  std::set<std::string> paths;
  for (const auto& record : service_->requests()) paths.insert(record.path());
  EXPECT_EQ(paths, (std::set<std::string>{"/v2/chat/attachments/uploads/at-1/parts/1",
                                          "/v2/chat/attachments/uploads/at-1/parts/2"}));
  // This is 96 MiB: the buffers kept for retries must be back in the budget once the job is done.
  EXPECT_EQ(manager_->buffer_budget.available(), 100'663'296u);
}

}  // namespace
}  // namespace tessary::uploads
