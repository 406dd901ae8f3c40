/*
 * Runs the start-up clean-up on a real temporary folder with a manual clock, so ages can be set to
 * the exact limit. The version helper builds a group and version folder with one copy and then
 * backdates it. The test runs the worker once over a mix of cases, checks what is left and what
 * was logged, and then runs it again with nothing to remove.
 */
#include "open_in/open_in_worker.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/async/manual_clock.hpp"
#include "open_in/open_in.hpp"
#include "support/log_capture.hpp"

namespace tessary::open_in {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class OpenInWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "open-in-worker-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(root_); }

  // A version folder with one copy in it, last written `age` before the clock's now.
  fs::path version(const fs::path& relative, async::Clock::Duration age) {
    const fs::path path = root_ / relative;
    fs::create_directories(path);
    std::ofstream(path / "copy.pdf") << "x";
    // The time must be set after the file is written, since creating an entry updates the folder's
    // modification time.
    set_time(path, clock_.system_now() - age);
    return path;
  }
  static void set_time(const fs::path& path, async::Clock::SystemTime time) {
    const auto since = time.time_since_epoch();
    // Rounding down keeps the nanosecond part between 0 and 999,999,999 even for a time before the
    // epoch, as utimensat requires.
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    const struct timespec times[2] = {
        {0, UTIME_OMIT},
        {secs.count(), std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count()}};
    // AT_SYMLINK_NOFOLLOW dates the link itself, so the old time given to links/v1 does not go to
    // its target.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  fs::path root_;
  async::ManualClock clock_;
};

TEST_F(OpenInWorkerTest, RemovesVersionFoldersOlderThanThirtyDaysAndTheGroupsThatEmpty) {
  const fs::path stale = version("doccache-1/s10", kCopyMaxAge + 1s);
  // Exactly at the limit, and so kept; it also keeps the group doccache-1 alive after s10 is
  // removed.
  const fs::path edge = version("doccache-1/s11", kCopyMaxAge);
  const fs::path future = version("art/future", -1h);
  // One nanosecond past the limit is enough. As the only version in art2, its removal empties the
  // group.
  const fs::path alone = version("art2/v1", kCopyMaxAge + 1ns);
  const fs::path dot = version(".probe/old", kCopyMaxAge * 2);
  const fs::path dot_group = version(".work/v1", kCopyMaxAge * 2);
  std::ofstream(root_ / "top.pdf") << "x";
  set_time(root_ / "top.pdf", clock_.system_now() - kCopyMaxAge * 2);
  // A link to an old folder is no version folder.
  const fs::path target = version("elsewhere-old", kCopyMaxAge * 2);
  fs::create_directories(root_ / "links");
  fs::create_directory_symlink(target, root_ / "links" / "v1");
  // The link is made old as well, so its type is the only thing that can save it.
  set_time(root_ / "links" / "v1", clock_.system_now() - kCopyMaxAge * 2);
  // "elsewhere-old" is itself a group whose version folders are its files: none removed.

  test::LogCapture log(std::vector<std::string>{std::string(kLog)});
  open_in_worker(root_, clock_);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(edge / "copy.pdf"));
  EXPECT_TRUE(fs::exists(future));
  EXPECT_FALSE(fs::exists(alone.parent_path()));
  EXPECT_TRUE(fs::exists(dot));
  EXPECT_TRUE(fs::exists(dot_group));
  EXPECT_TRUE(fs::exists(root_ / "top.pdf"));
  EXPECT_TRUE(fs::exists(target / "copy.pdf"));
  EXPECT_TRUE(fs::is_symlink(root_ / "links" / "v1"));
  // The count is of version folders removed, here s10 and v1 of art2; the emptied group art2 does
  // not add to it.
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"INFO app_lib::open_in: open-in: evicted 2 stale copies"});

  // Nothing stale: nothing said.
  test::LogCapture quiet(std::vector<std::string>{std::string(kLog)});
  open_in_worker(root_, clock_);
  // A folder that does not exist ends the worker at its first listing, without a log line.
  open_in_worker(root_ / "missing", clock_);
  EXPECT_TRUE(quiet.lines().empty());
}

}  // namespace
}  // namespace tessary::open_in
