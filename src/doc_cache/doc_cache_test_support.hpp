/*
 * Drives the document commands the way a page does and gives tests a view of what happened behind
 * them. SetUp prepares the folders and the service; a test then calls serve() before anything that
 * needs the app, since serve() creates the document, the cache and the app. After that, open, read
 * and close send JSON commands, while ranges(), messages() and record() show the requests made,
 * the progress events and the cache's own records. Retry delays and stall limits run on `clock_`,
 * whereas eventually() waits in real time. TearDown has to empty the cache and stop the service
 * before the app is destroyed.
 */
#pragma once

// The document cache's test fixture: a fake service serving one document by ranges, a signed-in
// app whose page may call the document and open-in commands, a manual clock, headless dialogs and
// a recording opener, under a temporary XDG home.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async/blocking.hpp"
#include "base/async/manual_clock.hpp"
#include "doc_cache/doc_cache.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/gateway_test_support.hpp"
#include "platform/headless/queued_dialogs.hpp"
#include "platform/headless/recording_opener.hpp"
#include "shell/test_app.hpp"
#include "support/fake_service/fake_service.hpp"

namespace tessary::doc_cache::doc_test {

namespace fs = std::filesystem;
using gateway::GatewayError;
using gateway::testing::GatewayApp;
using shell::InvokeResponse;
using shell::testing::err;
using shell::testing::ok;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = kChunkSize;
constexpr std::string_view kPath = "/v2/artifacts/f1/content";
constexpr std::string_view kArtifact = R"({"kind":"artifact","fileId":"f1"})";

// The commands the test page is granted. serve() itself needs the two gateway rows and TearDown
// needs `doc_cache_wipe`, so those stay even if no test names them.
inline const shell::AclEntry kAcl[] = {
    {"apps_for_file", gateway::testing::kMainGrant},
    {"cache_file_for_open", gateway::testing::kMainGrant},
    {"doc_cache_wipe", gateway::testing::kMainGrant},
    {"doc_close", gateway::testing::kMainGrant},
    {"doc_open", gateway::testing::kMainGrant},
    {"doc_open_external", gateway::testing::kMainGrant},
    {"doc_read_range", gateway::testing::kMainGrant},
    {"doc_save_as", gateway::testing::kMainGrant},
    {"gateway_init", gateway::testing::kMainGrant},
    {"gateway_set_auth", gateway::testing::kMainGrant},
    {"open_file_with", gateway::testing::kMainGrant},
    {"reveal_in_finder", gateway::testing::kMainGrant},
};

// The same size gives the same bytes, and a short document is a prefix of a longer one. The
// content varies with position, so data stored at a wrong offset shows up when compared with
// slice().
inline std::string bytes_of_size(std::uint64_t size) {
  std::string data(static_cast<std::size_t>(size), '\0');
  std::uint32_t x = 0x12345678;
  for (char& c : data) {
    // Unsigned arithmetic wraps modulo 2^32, as the generator needs. The top byte is taken because
    // the low bits of such a generator repeat after short periods.
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

// The expected error text, built with the serializer the gateway errors use, so a test can compare
// the whole reply.
inline std::string network(std::string message) {
  return gateway::gateway_error_serialize(GatewayError::network(std::move(message)));
}
inline std::string invalid(std::string message) {
  return gateway::gateway_error_serialize(GatewayError::invalid_argument(std::move(message)));
}

// Polls until `done` holds, at most five seconds.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return done();
}

class DocCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart, and the counter keeps the tests of one
    // process apart.
    root_ = fs::temp_directory_path() /
            ("doc-cache-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(root_);
    // The variables below are set before serve() builds the app, because the app's folders are
    // resolved from them.
    fs::create_directories(root_);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    service_ = gateway::testing::start_service();
    ASSERT_NE(service_, nullptr);
  }
  void TearDown() override {
    // Drops the test's own fault function, which may refer to locals of a test body that has
    // already returned.
    set_fault({});
    // Nothing may still sleep on the test clock when the runtime goes: close every record and
    // end every transfer, so that the tasks end.
    if (app_) {
      EXPECT_EQ(app_->call("doc_cache_wipe"), ok("null"));
      service_->stop();
      // A task still asleep here would be waiting on a clock that nobody advances any more.
      EXPECT_TRUE(eventually([&] { return clock_.pending_sleeps() == 0; }));
    }
    app_.reset();
    cache_.reset();
    // Also covers a test that never called serve() and so skipped the branch above.
    if (service_) service_->stop();
    fs::remove_all(root_);
  }

  // A document of `size` bytes at kPath, faults chosen by `fault`; the app signed in.
  void serve(std::uint64_t size, std::uint64_t budget = kDocCacheBudget) {
    data_ = std::make_shared<const std::string>(bytes_of_size(size));
    test::RangedBytes ranged;
    ranged.data = data_;
    // Looks `fault_` up at each request, so set_fault() can change the behaviour after the route
    // was added. With no function set, the default RangeFault applies.
    ranged.fault = [this](std::string_view range, std::size_t number) {
      std::lock_guard lock(fault_mutex_);
      return fault_ ? fault_(range, number) : test::RangeFault{};
    };
    service_->add_route(test::RouteMatch::starts_with("GET", "/v2/"), std::move(ranged));
    // Answers 0 each time, which makes retry delays repeatable, and keeps the bound it was asked
    // for so that a test can check it.
    RandomSource random = [this](std::uint64_t max) -> std::uint64_t {
      asked_max_ = max;
      return 0;
    };
    // The test and the app share this one cache, which is how record() can look inside it.
    cache_ = std::make_shared<DocCache>(clock_, random, budget);
    gateway::ClientInjection injection{
        gateway::testing::injections_for(service_->ca_pem(), {service_->port()}), {}};
    app_ = std::make_unique<GatewayApp>(std::move(injection), kAcl, [this](shell::Builder& b) {
      b.manage(cache_);
      b.manage<platform::Dialogs>(dialogs_);
      b.manage<platform::Opener>(opener_);
    });
    ASSERT_EQ(app_->init(service_->port()), ok("null"));
    ASSERT_EQ(app_->call("gateway_set_auth", R"({"token":"tok"})"), ok("null"));
  }
  void set_fault(std::function<test::RangeFault(std::string_view, std::size_t)> fault) {
    std::lock_guard lock(fault_mutex_);
    fault_ = std::move(fault);
  }

  // `args` holds further JSON members without braces, and the comma is added only when there are
  // some. With no `args` and channel 1 the text is {"docRef":{...},"onProgress":"__CHANNEL__:1"}.
  std::future<InvokeResponse> open_async(std::string_view args, int channel,
                                         std::string_view window = "main") {
    const std::string json = "{\"docRef\":" + std::string(kArtifact) +
                             ",\"onProgress\":\"__CHANNEL__:" + std::to_string(channel) + "\"" +
                             (args.empty() ? "" : ",") + std::string(args) + "}";
    return app_->page(window)->invoke("doc_open", shell::Payload::json(json));
  }
  InvokeResponse open(std::string_view args = "", int channel = 1,
                      std::string_view window = "main") {
    return shell::testing::await(open_async(args, channel, window));
  }
  // The docId of a successful open.
  std::string open_id(std::string_view args = "", int channel = 1,
                      std::string_view window = "main") {
    const InvokeResponse reply = open(args, channel, window);
    EXPECT_TRUE(reply.ok()) << reply.json_text;
    // The searched text is 9 characters long and the id after it 32. A reply without it gives an
    // empty id, after the check above has already recorded the failure.
    const auto at = reply.json_text.find("\"docId\":\"");
    return at == std::string::npos ? std::string() : reply.json_text.substr(at + 9, 32);
  }
  // Returns without waiting, so a test can advance the clock or change the fault while the read is
  // pending.
  std::future<InvokeResponse> read_async(const std::string& id, std::uint64_t begin,
                                         std::uint64_t end) {
    const std::string json = "{\"docId\":\"" + id + "\",\"begin\":" + std::to_string(begin) +
                             ",\"end\":" + std::to_string(end) + "}";
    return app_->page("main")->invoke("doc_read_range", shell::Payload::json(json));
  }
  InvokeResponse read(const std::string& id, std::uint64_t begin, std::uint64_t end) {
    return shell::testing::await(read_async(id, begin, end));
  }
  InvokeResponse close(const std::string& id) {
    return app_->call("doc_close", "{\"docId\":\"" + id + "\"}");
  }
  // What read() should return for the same range. `end` must not exceed the document's size, as
  // nothing checks it here.
  shell::Bytes slice(std::uint64_t begin, std::uint64_t end) const {
    return shell::Bytes(data_->begin() + static_cast<std::ptrdiff_t>(begin),
                        data_->begin() + static_cast<std::ptrdiff_t>(end));
  }
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& request : service_->requests())
      out.push_back(request.header("range").value_or(""));
    return out;
  }
  std::vector<std::string> messages(int channel, std::string_view window = "main") {
    std::vector<std::string> out;
    for (const auto& payload : app_->page(window)->channel_messages(channel)) {
      out.push_back(payload.json_text);
    }
    return out;
  }
  // The handle keeps the record alive after a close or wipe, but adds no user, so it does not stop
  // eviction.
  DocHandle record(const std::string& id) {
    std::lock_guard lock(cache_->mutex);
    auto found = cache_->docs.find(id);
    return found == cache_->docs.end() ? nullptr : found->second;
  }
  // False as well for a record that has left the cache. The cache lock is already released when
  // the record's lock is taken.
  bool complete(const std::string& id) {
    auto doc = record(id);
    if (!doc) return false;
    std::lock_guard lock(doc->mutex);
    return doc->complete();
  }
  // Holds every thread of the runtime's lane for short file work until it is opened or ends.
  std::unique_ptr<shell::testing::Hold> hold_short_lane() {
    async::BlockingPool& pool = app_->runtime().blocking_pool();
    // One job per pool thread, so none is left over. The job refers to the app's pool, so the hold
    // has to end before the app does.
    return std::make_unique<shell::testing::Hold>(
        [&pool](std::function<void()> job) { pool.submit(std::move(job)); },
        static_cast<std::ptrdiff_t>(pool.thread_count()));
  }
  fs::path open_in_dir() const { return root_ / "cache" / "app.tessary.test" / "open-in"; }
  fs::path cache_dir() const { return root_ / "cache" / "app.tessary.test" / "doc-cache"; }
  std::size_t cache_files() const {
    // With an error code, a missing folder gives an empty iteration and a count of 0 instead of an
    // exception.
    std::error_code ec;
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(cache_dir(), ec)) {
      (void)entry;
      ++count;
    }
    return count;
  }

  static inline int counter_ = 0;
  fs::path root_;
  // The cache and its records keep a reference to this clock. It is declared before `cache_` and
  // `app_` so that it is destroyed after them.
  async::ManualClock clock_;
  std::unique_ptr<test::FakeService> service_;
  std::shared_ptr<const std::string> data_;
  std::shared_ptr<DocCache> cache_;
  std::shared_ptr<platform::QueuedDialogs> dialogs_ = std::make_shared<platform::QueuedDialogs>();
  std::shared_ptr<platform::headless::RecordingOpener> opener_ =
      std::make_shared<platform::headless::RecordingOpener>();
  std::unique_ptr<GatewayApp> app_;
  // The bound last passed to the random source; atomic because the request may come from a thread
  // other than the test's.
  std::atomic<std::uint64_t> asked_max_{0};
  std::mutex fault_mutex_;
  std::function<test::RangeFault(std::string_view, std::size_t)> fault_;
};

}  // namespace tessary::doc_cache::doc_test
