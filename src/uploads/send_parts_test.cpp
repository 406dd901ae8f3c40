#include "uploads/send_parts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

TEST(PartLayout, AcceptsOnlyPartsThatCoverTheFileExactly) {
  struct Case {
    std::uint64_t length, part_bytes;
    std::uint32_t part_count;
    bool ok;
  };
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

TEST(PartEtag, ComesFromDataOrTheTopLevelAndMustBeAString) {
  const std::string no_etag =
      gateway::gateway_error_serialize(GatewayError::serialization("a part answered no etag"));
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

TEST(RetryDelay, TakesRetryAfterUpTo300sElseADrawFromTheDoublingRange) {
  const send::StallPolicy policy;
  std::vector<std::uint64_t> asked;
  auto draw = [&](std::uint64_t max) {
    asked.push_back(max);
    return max / 2;
  };
  EXPECT_EQ(upload_retry_delay(3, 7, policy, draw), 7s);
  EXPECT_EQ(upload_retry_delay(3, 0, policy, draw), 0s);
  EXPECT_EQ(upload_retry_delay(3, 900, policy, draw), 300s);
  EXPECT_TRUE(asked.empty());
  for (std::uint32_t steps : {0u, 1u, 5u, 6u, 16u, 17u, 4'000'000'000u})
    (void)upload_retry_delay(steps, std::nullopt, policy, draw);
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{500, 1000, 16000, 30000, 30000, 30000, 30000}));
  EXPECT_EQ(upload_retry_delay(0, std::nullopt, policy, draw), 250ms);
}

// The service's part route: checks every part's digest (400 on a mismatch) and answers what the
// test's script says for the n-th request, by default {"etag":"e-{part}"}.
class SendPartsTest : public testing::UploadFixture {
 protected:
  using Script = std::function<std::optional<test::Reply>(std::size_t index, std::uint32_t part)>;

  void SetUp() override {
    UploadFixture::SetUp();
    test::FakeServiceOptions options;
    options.tls = true;
    options.extra_names = {std::string(config::kApiHost), std::string(config::kAuthHost)};
    options.body_capture_limit = 0;
    auto service = test::FakeService::start(options);
    ASSERT_TRUE(service.has_value()) << service.error();
    service_ = std::move(*service);
    route_ = service_->add_route(
        test::RouteMatch::when([](const test::RequestRecord& record) {
          return record.method == "PUT" && record.path().find("/parts/") != std::string::npos;
        }),
        [this](const test::RequestRecord& record) { return answer(record); });

    net::http::ClientInjections clients;
    clients.ca_pem = service_->ca_pem();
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
  void TearDown() override {
    runtime_.stop();
    service_->stop();
    UploadFixture::TearDown();
  }

  void set_token(std::optional<std::string> token) {
    runtime_.block_on([](std::shared_ptr<gateway::GatewayState> state,
                         std::optional<std::string> token) -> boost::asio::awaitable<void> {
      auto slot = co_await gateway::gateway_token_write(*state);
      *slot = std::move(token);
    }(gateway_, std::move(token)));
  }
  void script(Script script) {
    const std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  test::Reply answer(const test::RequestRecord& record) {
    const std::string path = record.path();
    const auto part = static_cast<std::uint32_t>(std::stoul(path.substr(path.rfind('/') + 1)));
    std::optional<test::Reply> scripted;
    {
      const std::lock_guard lock(mutex_);
      const std::size_t index = answered_++;
      if (script_) scripted = script_(index, part);
    }
    if (scripted) return *scripted;
    if (record.header("x-content-sha256") != record.body_sha256) {
      return test::Reply::text(400, "digest mismatch");
    }
    return test::Reply::text(200, R"({"etag":"e-)" + std::to_string(part) + R"("})",
                             "application/json");
  }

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
  std::future<PartsResult> start(SendPartsArgs parts, testing::EventLog* log = nullptr) {
    return spawn(
        upload_send_parts_run(std::move(parts), (log ? *log : log_).sink(), manager_, gateway_));
  }
  PartsResult send(SendPartsArgs parts) { return start(std::move(parts)).get(); }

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
    ASSERT_TRUE(async::testing::eventually([&] { return clock_.pending_sleeps() > 0; }, 10s));
    clock_.advance(duration);
    clock_.wait_woken();
  }
  static std::vector<std::uint32_t> numbers(const PartsResult& parts) {
    std::vector<std::uint32_t> out;
    if (parts) {
      for (const SentPart& part : *parts) out.push_back(part.part_number);
    }
    return out;
  }

  std::unique_ptr<test::FakeService> service_;
  std::size_t route_ = 0;
  std::shared_ptr<gateway::GatewayState> gateway_;
  std::mutex mutex_;
  Script script_;             // under mutex_
  std::size_t answered_ = 0;  // under mutex_
};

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

TEST_F(SendPartsTest, SkippedPartsCountAsSentAndAreNotListed) {
  const std::string token = file_of(10);
  auto parts = args(TokenSource{token}, 4, 3);
  parts.skip = {2, 2, 9};
  const PartsResult sent = send(parts);
  EXPECT_EQ(numbers(sent), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(requests(), 2u);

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

INSTANTIATE_TEST_SUITE_P(Jobs, SlotCapTest,
                         ::testing::Values(SlotCase{1, UploadPriority::kSend, 3},
                                           SlotCase{2, UploadPriority::kBackground, 3},
                                           SlotCase{2, UploadPriority::kSend, 4}));

struct StatusCase {
  int status;
  std::size_t requests;  // until the job fails
};
class StatusTest : public SendPartsTest, public ::testing::WithParamInterface<StatusCase> {};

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

}  // namespace
}  // namespace tessary::uploads
