// The whole start-up through ipc-shell under a temporary home: the log file, the previous run's
// marker reported as an unclean exit to the crash-report ingest, and this run's marker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.hpp"
#include "support/fake_service/fake_service.hpp"
#include "support/fake_service/sentry_ingest.hpp"
#include "support/read_file.hpp"
#include "support/subprocess.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// Runs the real ipc-shell program against a temporary home folder and a local fake crash-report
// service, then checks what it logged, sent and left on disk. A test may first plant a marker or
// state file, then calls run(), which starts the program, waits for its marker, sends the request
// lines and collects the results once it has exited. The reports come back through events(), which
// reads them from the fake service. Home folder and service last for the whole test, so a second
// run() sees the files the first one left and reports add up across runs.
constexpr std::string_view kIdentifier = "app.tessary.client";

struct RunSeen {
  // Empty if no marker with the process's own id turned up before the deadline in run().
  std::optional<json::Value> marker;  // this run's marker while it ran
  std::string log;                    // the log file after the run
  bool marker_left = false;           // a marker after the clean exit
  std::string out;                    // what ipc-shell wrote
};

class StartUpTest : public testing::Test {
 protected:
  // The process id and test name keep test processes that run side by side out of each other's
  // folders. marker_ and log_ must agree with the XDG folders that run() hands to the program. If
  // the service fails to start, the assertion ends SetUp and the test body is skipped, but
  // TearDown still runs.
  void SetUp() override {
    home_ =
        fs::temp_directory_path() / ("tessary-startup-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    auto service = test::FakeService::start();
    ASSERT_TRUE(service.has_value()) << service.error();
    service_ = std::move(*service);
    route_ = test::add_sentry_envelope_route(*service_, "5");
    marker_ = home_ / "data" / kIdentifier / "run-marker.json";
    log_ = home_ / "cache" / kIdentifier / "logs" / "tessary.log";
  }
  void TearDown() override { fs::remove_all(home_); }

  void leave_marker(std::string_view text) {
    fs::create_directories(marker_.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // later run() starts the program.
    std::ofstream(marker_, std::ios::binary) << text;
  }

  // One start and clean exit of the program, with these request lines once it runs.
  RunSeen run(std::string_view requests = {}) {
    // The "5" has to match the one SetUp gave the envelope route, or the reports would not arrive
    // there.
    const std::string dsn = test::sentry_dsn(*service_, "0123456789abcdef0123456789abcdef", "5");
    test::RunningProcess process(IPC_SHELL, {"ipc-shell", "--crash-dsn=" + dsn},
                                 {{"HOME", home_.string()},
                                  {"XDG_DATA_HOME", (home_ / "data").string()},
                                  {"XDG_CACHE_HOME", (home_ / "cache").string()},
                                  {"XDG_CONFIG_HOME", (home_ / "config").string()}});
    RunSeen seen;
    // This run's marker carries this process's id.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A marker planted by a test is already at this path, so its mere existence proves nothing;
    // only the matching pid does. Missing or half-written text just means another try 20 ms later.
    // On timeout the run still goes on, and expect_this_runs_marker reports the lack.
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto text = test::read_file(marker_)) {
        auto value = json::parse(*text);
        if (value && value->is_object() && value->value("pid", 0) == process.pid()) {
          seen.marker = std::move(*value);
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(process.write_input(requests));
    const auto result = process.wait();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    seen.out = result.out;
    // Log and marker are looked at only after wait(), when the program can no longer change them.
    // A missing log reads as empty text.
    seen.log = test::read_file(log_).value_or("");
    seen.marker_left = fs::exists(marker_);
    return seen;
  }

  // The ingest's events as parsed payloads.
  std::vector<json::Value> events() {
    std::vector<json::Value> out;
    for (const std::string& envelope : test::sentry_envelopes(*service_, route_)) {
      std::size_t start = 0;
      // Skips the two header lines of the envelope, so that start is at the payload line. For
      // "H\nI\nP\n" it goes 0, 2, 4 and the substring is "P". Without a final newline the length
      // is huge and substr cuts it to the rest.
      for (int line = 0; line < 2; ++line) start = envelope.find('\n', start) + 1;
      auto payload = json::parse(envelope.substr(start, envelope.find('\n', start) - start));
      EXPECT_TRUE(payload.has_value()) << envelope;
      if (payload) out.push_back(std::move(*payload));
    }
    return out;
  }

  fs::path home_;
  fs::path marker_;
  fs::path log_;
  std::unique_ptr<test::FakeService> service_;
  std::size_t route_ = 0;
};

// A failed ASSERT returns from this helper only, so the calling test carries on. It has to come
// first, because the lines after it dereference the optional.
void expect_this_runs_marker(const RunSeen& seen) {
  ASSERT_TRUE(seen.marker.has_value()) << "no marker of this run";
  // The version is spelled out here and in the markers of the unclean-exit cases, so both must
  // change together.
  EXPECT_EQ((*seen.marker)["version"], "0.1.674");
  EXPECT_TRUE((*seen.marker)["hung_since"].is_null());
  EXPECT_TRUE((*seen.marker)["hung_seen_at"].is_null());
  EXPECT_FALSE(seen.marker_left) << "a clean exit removes the marker";
}

constexpr std::string_view kIdentityRequest =
    R"({"id":1,"window":"main","cmd":"diagnostics_identity"})"
    "\n";

TEST_F(StartUpTest, FirstRunWritesTheMarkerAndReportsNothing) {
  const RunSeen seen = run(kIdentityRequest);
  expect_this_runs_marker(seen);
  EXPECT_NE(
      seen.log.find("][app_lib::computer::look][WARN] computer: accessibility trusted=true\n"),
      std::string::npos)
      << seen.log;
  EXPECT_EQ(seen.log.find("unclean_exit"), std::string::npos) << seen.log;
  EXPECT_TRUE(events().empty());
  // deviceId is null because the fresh home has no app-state.json.
  EXPECT_NE(seen.out.find(R"({"id":1,"ok":{"os":"windows","osVersion":null,"arch":"aarch64",)"
                          R"("webviewVersion":"unknown","deviceId":null}})"),
            std::string::npos)
      << seen.out;
}

TEST_F(StartUpTest, AStartAfterACleanRunReportsNothing) {
  run();
  const RunSeen seen = run();
  expect_this_runs_marker(seen);
  EXPECT_EQ(seen.log.find("unclean_exit"), std::string::npos) << seen.log;
  EXPECT_TRUE(events().empty());
}

// Each case plants a marker and expects exactly one more report. A non-null hung_since gives
// prev_hung=true, and a version other than the running 0.1.674 gives after_update=true.
TEST_F(StartUpTest, AMarkerLeftBehindIsReportedAsAnUncleanExit) {
  struct Case {
    std::string_view marker;
    std::string_view prev_hung;
    std::string_view after_update;
  };
  // The last two markers are cut short or repeat a key. They still count as an unclean exit, but
  // their fields are not used: the fifth has version 0.1.673 and hung_since 5, yet both flags are
  // expected false.
  const Case cases[] = {
      {R"({"pid":1,"version":"0.1.674","hung_since":1000,"hung_seen_at":3000})", "true", "false"},
      {R"({"pid":1,"version":"0.1.673","hung_since":null,"hung_seen_at":null})", "false", "true"},
      {R"({"pid":1,"version":"0.1.674","hung_since":null,"hung_seen_at":null})", "false", "false"},
      {R"({"pid":1,"version":"0.1.6)", "false", "false"},
      {R"({"pid":1,"version":"0.1.673","version":"0.1.673","hung_since":5})", "false", "false"},
  };
  // Counts across the cases, since the one service keeps the events of earlier runs; the newest is
  // therefore all.back().
  std::size_t reported = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    leave_marker(c.marker);
    const RunSeen seen = run();
    expect_this_runs_marker(seen);
    const std::string line =
        "][app_lib::webview_health][WARN] webview health: unclean_exit area=hang prev_hung=" +
        std::string(c.prev_hung) + " after_update=" + std::string(c.after_update) + "\n";
    EXPECT_NE(seen.log.find(line), std::string::npos) << seen.log;
    ++reported;
    ASSERT_TRUE(service_->wait_for_completed(reported, std::chrono::seconds(10)));
    const auto all = events();
    ASSERT_EQ(all.size(), reported);
    const json::Value& event = all.back();
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["message"], "unclean_exit");
    EXPECT_EQ(event["tags"]["area"], "hang");
    EXPECT_EQ(event["tags"]["prev_hung"], c.prev_hung);
    EXPECT_EQ(event["tags"]["after_update"], c.after_update);
    EXPECT_EQ(event["tags"]["os"], "windows");
    EXPECT_EQ(event["tags"]["webview_version"], "unknown");
  }
}

TEST_F(StartUpTest, AMarkerLargerThanAnyWeWriteCountsAsUnreadable) {
  // A 300 MB leftover (sparse): read whole, it held up the first answer for seconds.
  leave_marker(R"({"pid":1,"version":"0.1.674","hung_since":1000,"hung_seen_at":3000})");
  // Grows the file to 314,572,800 bytes, with zeros after the JSON. The same text at its normal
  // size is reported with prev_hung=true in the test above; here no report is expected, while the
  // request must still be answered.
  fs::resize_file(marker_, 300u << 20);
  const RunSeen seen = run(kIdentityRequest);
  expect_this_runs_marker(seen);
  EXPECT_EQ(seen.log.find("unclean_exit"), std::string::npos) << seen.log;
  EXPECT_NE(seen.out.find(R"({"id":1,"ok":)"), std::string::npos) << seen.out;
  EXPECT_TRUE(events().empty());
}

// The stored id loses its "dev_" prefix, is lowercased and is grouped 8-4-4-4-12, and the same
// form must show in both the answer and the report's tag. The planted marker is there to cause
// that report.
TEST_F(StartUpTest, TheDeviceIdOfTheStateFileTagsTheReportsAndTheIdentity) {
  fs::create_directories(marker_.parent_path());
  std::ofstream(marker_.parent_path() / "app-state.json")
      << R"({"theme":"dark","device_id":"dev_0123456789ABCDEF0123456789abcdef"})";
  leave_marker(R"({"pid":1,"version":"0.1.674"})");
  const RunSeen seen = run(kIdentityRequest);
  EXPECT_NE(seen.out.find(R"("deviceId":"01234567-89ab-cdef-0123-456789abcdef")"),
            std::string::npos)
      << seen.out;
  ASSERT_TRUE(service_->wait_for_completed(1, std::chrono::seconds(10)));
  const auto all = events();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["tags"]["device_id"], "01234567-89ab-cdef-0123-456789abcdef");
}

}  // namespace
}  // namespace tessary
