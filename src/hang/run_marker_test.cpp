/*
 * Checks the run marker from its JSON text up to the file on disk. The parsing and formatting
 * tests work on plain strings, while the writer tests arm the process-wide cell with a path in a
 * temporary folder and then pass made-up times, so no test has to sleep. Because that cell
 * outlives a test, the fixture clears it again afterwards. Several tests delete the marker file
 * between two calls, so that its presence afterwards shows whether the second call wrote.
 */
#include "hang/run_marker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/log_capture.hpp"
#include "support/read_file.hpp"

namespace tessary::hang {
namespace {

namespace fs = std::filesystem;

// A missing file reads as empty text, so a comparison with a marker fails as an ordinary
// expectation.
std::string read_file(const fs::path& path) { return test::read_file(path).value_or(""); }

TEST(RunMarkerRead, AcceptsBothFormsAndRefusesWhatIsNotAMarker) {
  const RunMarker hung{7, "0.1.673", 1000, 3000};
  const RunMarker plain{7, "0.1.674", std::nullopt, std::nullopt};
  struct Case {
    std::string_view bytes;
    std::optional<RunMarker> marker;
  };
  // The refused rows cover a missing required key, a repeated key, text after the object, a string
  // cut off in the middle, and pids outside 32 unsigned bits: 4294967296 is 2^32, one more than
  // the field can hold.
  const Case cases[] = {
      {R"({"pid":7,"version":"0.1.673","hung_since":1000,"hung_seen_at":3000})", hung},
      {R"( {"hung_seen_at":3000,"version":"0.1.673","pid":7,"hung_since":1000} )", hung},
      {R"([7,"0.1.673",1000,3000])", hung},
      {R"({"pid":7,"version":"0.1.674"})", plain},
      {R"({"pid":7,"version":"0.1.674","hung_since":null,"extra":[1,{"a":2}]})", plain},
      {R"({"pid":7,"version":"0.1.674","hung_since":1000})",
       RunMarker{7, "0.1.674", 1000, std::nullopt}},
      {R"({"pid":7})", std::nullopt},
      {R"({"version":"0.1.674"})", std::nullopt},
      {R"({"pid":7,"version":"0.1.674","pid":8})", std::nullopt},
      {R"({"pid":7,"version":"0.1.674"} x)", std::nullopt},
      {R"({"pid":7,"version":"0.1.674"}{})", std::nullopt},
      {R"({"pid":7,"version":"0.1.6)", std::nullopt},
      {R"({"pid":-1,"version":"0.1.674"})", std::nullopt},
      {R"({"pid":4294967296,"version":"0.1.674"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto marker = run_marker_read(c.bytes);
    if (c.marker) {
      ASSERT_TRUE(marker.has_value()) << c.bytes << ": " << marker.error();
      EXPECT_EQ(*marker, *c.marker) << c.bytes;
    } else {
      EXPECT_FALSE(marker.has_value()) << c.bytes;
    }
  }
}

TEST(RunMarkerJson, IsCompactInKeyOrder) {
  EXPECT_EQ(run_marker_json({4242, "0.1.674", std::nullopt, std::nullopt}),
            R"({"pid":4242,"version":"0.1.674","hung_since":null,"hung_seen_at":null})");
  EXPECT_EQ(run_marker_json({1, "v", 10, 20}),
            R"({"pid":1,"version":"v","hung_since":10,"hung_seen_at":20})");
}

class RunMarkerWriteTest : public testing::Test {
 protected:
  // The "app" folder is left uncreated on purpose: the first write has to make it, and the failure
  // test can put a plain file in its place.
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("tessary-run-marker-" + std::to_string(::getpid()));
    fs::remove_all(folder_);
    path_ = folder_ / "app" / "run-marker.json";
    arm(path_);
  }
  // The cell is shared by the whole process, so a state left armed here would reach later tests,
  // among them the one that expects no state at all.
  void TearDown() override {
    std::lock_guard lock(run_marker_cell().mutex);
    run_marker_cell().state.reset();
    fs::remove_all(folder_);
  }

  // Replaces the whole state, so last_written starts empty and the first write of a test cannot be
  // skipped as unchanged.
  static void arm(const fs::path& path) {
    std::lock_guard lock(run_marker_cell().mutex);
    run_marker_cell().state = RunMarkerState{.path = path,
                                             .version = "0.1.674",
                                             .pid = 99,
                                             .enabled = true,
                                             .write_failure_logged = false,
                                             .last_written = std::nullopt};
  }

  fs::path folder_;
  fs::path path_;
};

TEST_F(RunMarkerWriteTest, WritesOnceWhileNothingChanges) {
  run_marker_write(false, 0, 1000);
  EXPECT_EQ(read_file(path_),
            R"({"pid":99,"version":"0.1.674","hung_since":null,"hung_seen_at":null})");
  // No temporary file may stay beside the marker once the write has succeeded.
  EXPECT_FALSE(fs::exists(folder_ / "app" / "run-marker.json.tmp"));
  fs::remove(path_);
  run_marker_write(false, 0, 2000);
  EXPECT_FALSE(fs::exists(path_)) << "an unchanged marker is not written again";
}

TEST_F(RunMarkerWriteTest, RefreshesTheHangEveryTwoSeconds) {
  run_marker_write(true, 5000, 10000);
  EXPECT_EQ(run_marker_read(read_file(path_)), (RunMarker{99, "0.1.674", 5000, 10000}));
  fs::remove(path_);
  // 11999 - 10000 = 1999 is below the 2000 ms refresh, so the earlier seen time is kept, the
  // marker equals the last one and nothing is written.
  run_marker_write(true, 5000, 11999);
  EXPECT_FALSE(fs::exists(path_));
  // Exactly 2000 ms after the last seen time the comparison no longer holds, so the new time is
  // written.
  run_marker_write(true, 5000, 12000);
  EXPECT_EQ(run_marker_read(read_file(path_)), (RunMarker{99, "0.1.674", 5000, 12000}));
  // Just 1500 ms have passed since 12000, but the start 13000 differs from 5000, so the refresh
  // limit does not apply.
  run_marker_write(true, 13000, 13500);  // a new hang is written at once
  EXPECT_EQ(run_marker_read(read_file(path_)), (RunMarker{99, "0.1.674", 13000, 13500}));
  // The end of a hang clears both times; the start passed as 0 is not used when hung is false.
  run_marker_write(false, 0, 14000);
  EXPECT_EQ(run_marker_read(read_file(path_)), (RunMarker{99, "0.1.674", {}, {}}));
}

TEST_F(RunMarkerWriteTest, LogsAFailureOnceUntilTheNextSuccess) {
  test::LogCapture log;
  fs::create_directories(folder_);
  // A plain file with the folder's name makes creating the folder fail, and does so whatever
  // rights the test runs with.
  std::ofstream(folder_ / "app") << "a file where the folder should be";
  run_marker_write(false, 0, 1000);
  run_marker_write(false, 0, 2000);
  // Both calls failed, yet the second one found the failure already logged.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with(
      "WARN app_lib::hang: hang: run marker write failed (retrying each second): cannot create "))
      << log.lines()[0];
  fs::remove(folder_ / "app");
  // The blocking file is gone and the failed marker was never recorded as written, so this call
  // retries and succeeds without a further log line.
  run_marker_write(false, 0, 3000);
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(RunMarkerWriteTest, RemoveDisarmsAndDeletes) {
  run_marker_write(false, 0, 1000);
  ASSERT_TRUE(fs::exists(path_));
  run_marker_remove();
  EXPECT_FALSE(fs::exists(path_));
  // The state is still there after the removal but disabled, so even a marker with new content is
  // not written.
  run_marker_write(true, 1, 2000);
  EXPECT_FALSE(fs::exists(path_));
  {
    std::lock_guard lock(run_marker_cell().mutex);
    run_marker_cell().state->enabled = true;  // as a restart that did not happen re-enables it
  }
  // This is the same marker as at 1000, so it would be skipped if the removal had kept
  // last_written.
  run_marker_write(false, 0, 3000);
  EXPECT_TRUE(fs::exists(path_)) << "nothing counts as written after a removal";
}

TEST(RunMarkerUnarmed, DoesNothing) {
  run_marker_write(true, 1, 2);
  run_marker_remove();
  // Both calls must have left the state empty: neither of them arms the cell.
  std::lock_guard lock(run_marker_cell().mutex);
  EXPECT_FALSE(run_marker_cell().state.has_value());
}

TEST(RunMarkerLoad, OnlyAFileTheSizeOfOursIsRead) {
  const fs::path dir =
      fs::temp_directory_path() / ("tessary-marker-load-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string ours = run_marker_json({.pid = 7, .version = "0.1.674"});
  std::ofstream(dir / "ours") << ours;
  std::ofstream(dir / "at-limit") << std::string(kRunMarkerMaxBytes, ' ');
  // A leftover of hundreds of megabytes (sparse, so the test writes nothing).
  std::ofstream(dir / "huge").close();
  // 300u << 20 is 314572800 bytes, far above the limit of 4096, so the size from fstat refuses it
  // before a read.
  fs::resize_file(dir / "huge", 300u << 20);
  std::ofstream(dir / "one-over") << std::string(kRunMarkerMaxBytes + 1, ' ');
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // nobody writes: a read would wait
  fs::create_directory(dir / "folder");

  EXPECT_EQ(run_marker_load(dir / "ours"), ours);
  // Exactly 4096 bytes still pass, since the limit refuses only what is greater; "one-over" below
  // has 4097.
  EXPECT_EQ(run_marker_load(dir / "at-limit")->size(), kRunMarkerMaxBytes);
  for (const char* refused : {"huge", "one-over", "fifo", "folder", "missing"}) {
    EXPECT_EQ(run_marker_load(dir / refused), std::nullopt) << refused;
  }
  fs::remove_all(dir);
}

TEST(RunMarkerPath, LiesInTheApplicationDataFolder) {
  setenv("XDG_DATA_HOME", "/tmp/tessary-xdg-data", 1);
  EXPECT_EQ(run_marker_path("app.tessary.client"),
            fs::path("/tmp/tessary-xdg-data/app.tessary.client/run-marker.json"));
  // An identifier with a slash names no data folder, so there is no path to give.
  EXPECT_EQ(run_marker_path("a/b"), std::nullopt);
}

}  // namespace
}  // namespace tessary::hang
