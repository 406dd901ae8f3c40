/*
 * Checks what a single upload job leans on: claiming its id, the shared keep-awake thread, opening
 * and re-checking its file, and writing and throttling its events. Time comes from a manual clock,
 * and the opener, the sleeper and the event sink are passed in, so retry waits and the progress
 * throttle run without real delays. The job tests share one manager and look directly into its
 * tables to see what a start or a released guard left behind. The file tests compare a real
 * temporary file with the entry recorded for it in the set-up.
 */
#include "uploads/upload_job.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/async/manual_clock.hpp"
#include "platform/headless/counting_power.hpp"

namespace tessary::uploads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gateway::GatewayError;

class UploadJobTest : public ::testing::Test {
 protected:
  // The manager keeps references to the clock and the power port, so both are declared before it
  // and destroyed after it.
  async::ManualClock clock_;
  platform::CountingPower power_;
  std::shared_ptr<UploadManager> manager_ = std::make_shared<UploadManager>(clock_, power_);
};

// The remembered cancel is used up by the start whether or not it still applies. "soon" is 4 s
// old, under the 5 s limit, so its job starts already cancelled; "late" is 6 s old, so its job
// runs. The table is empty after both.
TEST_F(UploadJobTest, EarlyCancelAppliesOnlyWhileYoungerThanFiveSeconds) {
  uploads_cancel(*manager_, "soon");
  clock_.advance(4s);
  {
    auto job = upload_job_start(manager_, "soon");
    ASSERT_TRUE(job.has_value());
    EXPECT_TRUE(job->cancel().is_cancelled());
  }
  EXPECT_TRUE(manager_->early_cancels.empty());

  uploads_cancel(*manager_, "late");
  clock_.advance(6s);
  auto job = upload_job_start(manager_, "late");
  ASSERT_TRUE(job.has_value());
  EXPECT_FALSE(job->cancel().is_cancelled());
  EXPECT_TRUE(manager_->early_cancels.empty());
}

TEST_F(UploadJobTest, RefusesARunningJobIdUntilItsGuardGoes) {
  std::optional<UploadJobGuard> first;
  // The guard is moved out of a temporary result, and the moved-from guard is destroyed at once.
  // The refusal below shows that this did not release the id.
  first.emplace(*upload_job_start(manager_, "same"));
  EXPECT_EQ(upload_job_start(manager_, "same").error(),
            GatewayError::invalid_argument("an upload job with that id is already running"));
  EXPECT_FALSE(first->cancel().is_cancelled());  // the refused start touched nothing
  first.reset();
  EXPECT_TRUE(manager_->running_jobs.empty());
  EXPECT_TRUE(upload_job_start(manager_, "same").has_value());
}

// Two overlapping jobs take the count from 2 to 1 to 0, and only the last release ends the one
// begin. Job "c" starts after the count reached 0, so it needs a second begin and end.
TEST_F(UploadJobTest, OverlappingJobsShareOneKeepAwakeThread) {
  std::optional<UploadJobGuard> a(*upload_job_start(manager_, "a"));
  std::optional<UploadJobGuard> b(*upload_job_start(manager_, "b"));
  a.reset();
  EXPECT_EQ(manager_->keep_awake_count.load(), 1u);
  b.reset();
  ASSERT_TRUE(power_.wait_for_ends(1, 5000));
  EXPECT_EQ(power_.begins(), 1u);
  EXPECT_EQ(power_.ends(), 1u);
  EXPECT_EQ(power_.begin_thread_names(), std::vector<std::string>{"upload-awake"});
  EXPECT_EQ(manager_->keep_awake_count.load(), 0u);

  {
    auto again = upload_job_start(manager_, "c");
    ASSERT_TRUE(again.has_value());
  }
  ASSERT_TRUE(power_.wait_for_ends(2, 5000));
  EXPECT_EQ(power_.begins(), 2u);
}

class FileCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("uploads-check-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    path_ = (folder_ / "f.bin").string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the size of 10 and the write time are recorded.
    std::ofstream(path_, std::ios::binary) << "0123456789";
    auto file = require_regular_file(path_);
    ASSERT_TRUE(file.has_value());
    entry_ = {file->path, file->size, file->last_write};
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Busy for the first `busy` opens, then the real open.
  FileOpener busy_opener(int busy) {
    // The count lives in the fixture and runs on across openers, so a test that makes a second
    // opener must first set opens_ back to 0.
    return [this, busy](const std::string& path) {
      ++opens_;
      if (opens_ <= busy) return FileOpenResult{-1, true, EBUSY};
      return file_open_for_read(path);
    };
  }
  Sleeper counting_sleeper() {
    return [this](std::chrono::milliseconds duration) { sleeps_.push_back(duration); };
  }

  fs::path folder_;
  std::string path_;
  FileTokenEntry entry_;
  int opens_ = 0;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// With two busy opens, the third succeeds after two waits. With three, the check gives up after
// the third open without a further wait, hence three opens but two sleeps.
TEST_F(FileCheckTest, RetriesAHeldFileTwiceHalfASecondApart) {
  auto file = file_busy_check(entry_, busy_opener(2), counting_sleeper());
  ASSERT_TRUE(file.has_value()) << file.error().message;
  EXPECT_GE(file->fd(), 0);
  EXPECT_EQ(opens_, 3);
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{500ms, 500ms}));

  // Left at 3, the count would be 4 at the next open, past the 3 busy ones, and the file would
  // open at once.
  opens_ = 0;
  sleeps_.clear();
  EXPECT_EQ(file_busy_check(entry_, busy_opener(3), counting_sleeper()).error(),
            GatewayError::invalid_argument("file_busy: another program holds the file"));
  EXPECT_EQ(opens_, 3);
  EXPECT_EQ(sleeps_.size(), 2u);
}

TEST_F(FileCheckTest, ReportsAMissingOrRewrittenFile) {
  FileTokenEntry missing = entry_;
  missing.path = (folder_ / "gone").string();
  EXPECT_EQ(file_busy_check(missing).error(),
            GatewayError::invalid_argument("file could not be read: No such file or directory"));

  // Same length, new last-write time.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 1}};
  // UTIME_OMIT leaves the access time alone; only the last-write time moves. The file still holds
  // its 10 bytes, so the time alone must give the change away.
  ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  EXPECT_EQ(
      file_busy_check(entry_).error(),
      GatewayError::invalid_argument("file_changed: the file changed while it was uploading"));
}

// Newer, longer and unknown all count as changed. A missing time does not even match another
// missing one, since two unknown times cannot show that the file stayed the same.
TEST(FileChangedTest, PassesOnlyTheExactTimeAndSize) {
  const FileTokenEntry entry{"/f", 10, 123};
  const GatewayError changed =
      GatewayError::invalid_argument("file_changed: the file changed while it was uploading");
  EXPECT_TRUE(file_changed_check(entry, 10, 123).has_value());
  EXPECT_EQ(file_changed_check(entry, 10, 124).error(), changed);
  EXPECT_EQ(file_changed_check(entry, 11, 123).error(), changed);
  EXPECT_EQ(file_changed_check(entry, 10, std::nullopt).error(), changed);
  EXPECT_EQ(file_changed_check({"/f", 10, std::nullopt}, 10, std::nullopt).error(), changed);
}

// The quotes that belong to an etag must come out escaped inside the JSON string, and an event
// without data still carries its "event" key.
TEST(UploadEventTest, WritesEachVariant) {
  EXPECT_EQ(upload_progress_write(ProgressEvent{1'048'576}),
            R"({"event":"progress","bytes":1048576})");
  EXPECT_EQ(upload_progress_write(PartEvent{3, "\"e\""}),
            R"({"event":"part","partNumber":3,"etag":"\"e\""})");
  EXPECT_EQ(upload_progress_write(NeedEvent{7, 8'388'608, 4'194'304}),
            R"({"event":"need","seq":7,"offset":8388608,"len":4194304})");
  EXPECT_EQ(upload_progress_write(AuthEvent{}), R"({"event":"auth"})");
}

TEST(ProgressReporterTest, ThrottlesToOneEventPerQuarterSecondUnlessForced) {
  async::ManualClock clock;
  std::vector<std::string> sent;
  ProgressReporter reporter(
      [&](const UploadProgressEvent& event) { sent.push_back(upload_progress_write(event)); },
      clock, 10);
  // The first event goes out at 0 ms with the initial 10 bytes. The calls at 100 ms and 249 ms
  // fall short of 250 ms and send nothing, though the count is already 15.
  progress_emit(reporter, false);
  reporter.bytes += 5;
  clock.advance(100ms);
  progress_emit(reporter, false);
  clock.advance(149ms);
  progress_emit(reporter, false);
  EXPECT_EQ(sent, std::vector<std::string>{R"({"event":"progress","bytes":10})"});

  progress_emit(reporter, true);
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent.back(), R"({"event":"progress","bytes":15})");
  // Exactly 250 ms after the forced event is enough. The count is still 15, so an unchanged count
  // does not hold an event back.
  clock.advance(250ms);
  progress_emit(reporter, false);
  EXPECT_EQ(sent.size(), 3u);
}

// The byte 10 must keep its leading zero as "0a", and the marked first and last bytes pin the
// order of the digits.
TEST(UploadHelpersTest, CancelledErrorAndDigestHex) {
  EXPECT_EQ(cancelled_error(), GatewayError::invalid_argument("cancelled"));
  crypto::Bytes<32> digest{};
  digest[0] = 10;
  digest[31] = 0xff;
  EXPECT_EQ(sha256_digest_hex(digest),
            "0a000000000000000000000000000000000000000000000000000000000000ff");
}

}  // namespace
}  // namespace tessary::uploads
