/*
 * Tests the manager's tables from outside: tokens issued and resolved, cancels that find a job or
 * are remembered, and what a sign-out clears or leaves. Sign-outs go through a helper that runs
 * the coroutine to its end on the calling thread, so each test can inspect the tables right after
 * it. Most cases are stepped by hand with a manual clock, while one races real threads against a
 * sign-out. The expected generation numbers rely on a new manager starting at 0 and each sign-out
 * adding 1.
 */
#include "uploads/upload_manager.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/manual_clock.hpp"
#include "platform/headless/counting_power.hpp"
#include "uploads/upload_job.hpp"

namespace tessary::uploads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UploadManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("uploads-manager-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    file_ = (folder_ / "data.bin").string();
    std::ofstream(file_, std::ios::binary) << "abcdef";
  }
  void TearDown() override { fs::remove_all(folder_); }

  // run() returns only when the coroutine has finished, so the lambda may refer to locals, and the
  // token is set before it is returned.
  std::string cancel_all(bool forget_folders) {
    boost::asio::io_context io;
    std::string token;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          token = co_await uploads_cancel_all(*manager_, roots_, forget_folders);
        },
        boost::asio::detached);
    io.run();
    return token;
  }

  fs::path folder_;
  std::string file_;
  // Declared before the manager, which refers to both, so that they outlive it.
  async::ManualClock clock_;
  platform::CountingPower power_;
  std::shared_ptr<UploadManager> manager_ = std::make_shared<UploadManager>(clock_, power_);
  SetUploadRoots roots_;
};

// 16 random bytes written as two lower-case hex digits each make 32 characters.
bool is_hex_token(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A token names one hand-over, not a file: the two tokens differ while their entries are equal,
// and both resolve. The 0 passed in is the generation of a manager that has seen no sign-out.
TEST_F(UploadManagerTest, IssuesADistinctTokenEachTimeForTheSameFile) {
  auto first = upload_token_issue(*manager_, file_, 0);
  auto second = upload_token_issue(*manager_, file_, 0);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(is_hex_token(first->token));
  EXPECT_NE(first->token, second->token);
  EXPECT_EQ(first->entry, second->entry);
  EXPECT_EQ(first->entry.size, 6u);
  EXPECT_EQ(upload_token_resolve(*manager_, first->token), first->entry);
  EXPECT_EQ(upload_token_resolve(*manager_, second->token), first->entry);
  EXPECT_EQ(upload_token_resolve(*manager_, "feed").error(),
            gateway::GatewayError::invalid_argument("unknown file token"));
}

TEST_F(UploadManagerTest, RefusesATokenForWorkStartedBeforeASignOut) {
  EXPECT_TRUE(is_hex_token(manager_->drop.drop_token));
  const std::uint64_t snapshot = manager_->signout_generation.load();
  auto kept = upload_token_issue(*manager_, file_, snapshot);
  ASSERT_TRUE(kept.has_value());

  // Copied before the sign-out, because the field itself is overwritten by it.
  const std::string old_drop = manager_->drop.drop_token;
  const std::string drop = cancel_all(false);
  EXPECT_TRUE(is_hex_token(drop));
  EXPECT_NE(drop, old_drop);
  EXPECT_EQ(manager_->drop.drop_token, drop);
  EXPECT_EQ(manager_->signout_generation.load(), snapshot + 1);

  // The same snapshot that worked above is now one behind, so the file is refused although nothing
  // about it changed.
  EXPECT_EQ(upload_token_issue(*manager_, file_, snapshot).error(),
            "handed over before a sign-out");
  EXPECT_FALSE(upload_token_resolve(*manager_, kept->token).has_value());
  EXPECT_TRUE(manager_->tokens.empty());
  // Passes the current generation, so the refusal comes from the missing file and not from the
  // sign-out.
  EXPECT_EQ(upload_token_issue(*manager_, (folder_ / "gone").string(), snapshot + 1).error(),
            "No such file or directory");
}

// Four threads make 250 attempts each while one sign-out lands among them. Each attempt reads its
// own snapshot first, as a real caller must, so some may carry 0 and others 1.
TEST_F(UploadManagerTest, RacingIssuesLeaveNoTokenFromBeforeTheSignOut) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  std::atomic<bool> go{false};
  std::mutex issued_mutex;
  std::vector<std::pair<std::string, std::uint64_t>> issued;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        const std::uint64_t snapshot = manager_->signout_generation.load();
        auto token = upload_token_issue(*manager_, file_, snapshot);
        // A refusal is a proper outcome here: the sign-out came between the snapshot and the
        // store.
        if (!token) continue;
        const std::lock_guard lock(issued_mutex);
        issued.emplace_back(token->token, snapshot);
      }
    });
  }
  go = true;
  // Gives the threads a moment to get going, so that the sign-out is likely to fall in the middle
  // of their work. The checks below hold wherever it falls.
  std::this_thread::sleep_for(1ms);
  cancel_all(false);
  // After the joins nobody else touches the list, so it is read below without its mutex.
  for (auto& thread : threads) thread.join();

  // A token issued against the old generation never outlives the hand-over. (One issued
  // against the new generation before the table was emptied may be gone too.)
  std::size_t stale = 0;
  for (const auto& [token, snapshot] : issued) {
    // Only snapshot 0 is judged. A token with snapshot 1 may rightly still resolve.
    if (snapshot == 0 && upload_token_resolve(*manager_, token).has_value()) ++stale;
  }
  EXPECT_EQ(stale, 0u);
  const auto after = upload_token_issue(*manager_, file_, 1);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(upload_token_resolve(*manager_, after->token).has_value());
}

// The guard is held throughout, which is why the cancelled job is still listed after the sign-out.
// The first sign-out keeps the one remembered folder entry, the second removes it, and the
// generation ends at 2.
TEST_F(UploadManagerTest, SignOutCancelsJobsAndForgetsFoldersOnlyWhenAsked) {
  auto job = upload_job_start(manager_, "job-1");
  ASSERT_TRUE(job.has_value());
  roots_.roots["person"] = {"/home/p/docs"};
  manager_->drop.pending_native_drop = PendingNativeDrop{{"/x"}, clock_.steady_now()};

  cancel_all(false);
  EXPECT_TRUE(job->cancel().is_cancelled());
  EXPECT_EQ(manager_->running_jobs.count("job-1"), 1u);  // the job removes itself
  EXPECT_FALSE(manager_->drop.pending_native_drop.has_value());
  EXPECT_EQ(roots_.roots.size(), 1u);

  cancel_all(true);
  EXPECT_TRUE(roots_.roots.empty());
  EXPECT_EQ(manager_->signout_generation.load(), 2u);
}

// A cancel that finds its job leaves nothing in early_cancels; one that does not is stored with
// the time it came. The times are 0 s for "old" and 1 s for "young", and the last cancel comes at
// 5 s: it sweeps "old" at 5 s of age, keeps "young" at 4 s, and then stamps "young" anew.
TEST_F(UploadManagerTest, CancelFiresARunningJobOrRemembersAnUnknownOne) {
  auto job = upload_job_start(manager_, "running");
  ASSERT_TRUE(job.has_value());
  uploads_cancel(*manager_, "running");
  EXPECT_TRUE(job->cancel().is_cancelled());
  EXPECT_TRUE(manager_->early_cancels.empty());

  uploads_cancel(*manager_, "old");
  clock_.advance(1s);
  uploads_cancel(*manager_, "young");
  clock_.advance(4s);                             // "old" is 5 s old, "young" 4 s
  EXPECT_EQ(manager_->early_cancels.size(), 2u);  // swept only at the next miss

  uploads_cancel(*manager_, "young");  // refreshes its time
  EXPECT_EQ(manager_->early_cancels.count("old"), 0u);
  ASSERT_EQ(manager_->early_cancels.count("young"), 1u);
  EXPECT_EQ(manager_->early_cancels.at("young"), clock_.steady_now());
}

// The epoch rises with each notify, so comparing it before and after shows which signal fired
// without having a waiter in place.
TEST_F(UploadManagerTest, KickWakesTheRetryWaitersOnly) {
  const auto retry = manager_->retry_wake.epoch();
  const auto resume = manager_->resume_wake.epoch();
  uploads_kick(*manager_);
  EXPECT_EQ(manager_->retry_wake.epoch(), retry + 1);
  EXPECT_EQ(manager_->resume_wake.epoch(), resume);
}

}  // namespace
}  // namespace tessary::uploads
