/*
 * Exercises the time conversions as pure arithmetic and the file check on real files, links and
 * pipes in a temporary folder. The fixture gives each test its own folder, and the tests feed what
 * require_regular_file returns, or a hand-made token, through picked_file_from_token to the JSON
 * writers. Expected strings are compared byte for byte, so key order and null handling are fixed
 * here too.
 */
#include "uploads/file_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tessary::uploads {
namespace {

namespace fs = std::filesystem;

class FileTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test programs running at the same time out of each other's
    // folders.
    folder_ = fs::temp_directory_path() /
              ("uploads-token-" + std::to_string(getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left, as a leftover link or
    // pipe would make its creation fail.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string write_file(const std::string& name, const std::string& content) {
    const fs::path path = folder_ / name;
    // The temporary stream is closed at the end of this statement, so the content is flushed
    // before a test reads the file's size.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  fs::path folder_;
};

TEST(FileTimeTest, ConvertsByTheIntegerFormula) {
  struct Case {
    std::optional<FileTime> ticks;
    std::optional<std::int64_t> millis;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {kUnixEpochFileTime - 1, std::nullopt},  // before 1970
      {kUnixEpochFileTime, 0},
      {kUnixEpochFileTime + 5'000, 0},  // 0.0005 s
      {kUnixEpochFileTime + 10'000, 1},
      {kUnixEpochFileTime + 12'345'678, 1'234},  // 1.2345678 s
      {kUnixEpochFileTime + 17'000'000'000'000'000ULL, 1'700'000'000'000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(last_modified_millis(c.ticks), c.millis) << (c.ticks ? *c.ticks : 0);
  }
}

TEST(FileTimeTest, KeepsNanosecondsAsTicks) {
  // The last two digits of the nanoseconds are lost: 123,456,789 ns become 1,234,567 ticks.
  EXPECT_EQ(filetime_from_timespec({1, 123'456'789}),
            (1 + 11'644'473'600ULL) * 10'000'000ULL + 1'234'567);
  EXPECT_EQ(filetime_from_timespec({-1, 0}), kUnixEpochFileTime - 10'000'000);
  EXPECT_EQ(filetime_from_timespec({-11'644'473'601, 0}), std::nullopt);  // before 1601
}

TEST_F(FileTokenTest, ResolvesARegularFileThroughALink) {
  const std::string path = write_file("report.txt", "12345");
  fs::create_symlink(path, folder_ / "alias");
  auto file = require_regular_file((folder_ / "alias").string());
  ASSERT_TRUE(file.has_value()) << file.error();
  // Compared with the canonical path because the temporary folder may itself lie behind a link.
  EXPECT_EQ(file->path, fs::canonical(path).string());
  EXPECT_EQ(file->size, 5u);
  ASSERT_TRUE(file->last_write.has_value());

  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(file->last_write, filetime_from_timespec(info.st_mtim));
}

TEST_F(FileTokenTest, RefusesAnythingButARegularFile) {
  fs::create_directories(folder_ / "sub");
  // stat follows the link, so a link to a folder is judged as the folder it leads to.
  fs::create_directory_symlink(folder_ / "sub", folder_ / "sub-link");
  // The pipe has no writer, so the check must get by on metadata: a blocking open for reading
  // would hang here.
  ASSERT_EQ(mkfifo((folder_ / "pipe").c_str(), 0600), 0);
  for (const char* name : {"sub", "sub-link", "pipe"}) {
    auto file = require_regular_file((folder_ / name).string());
    ASSERT_FALSE(file.has_value()) << name;
    EXPECT_EQ(file.error(), "not a regular file") << name;
  }
  EXPECT_EQ(require_regular_file("/dev/null").error(), "not a regular file");
  EXPECT_EQ(require_regular_file((folder_ / "gone").string()).error(), "No such file or directory");
}

TEST_F(FileTokenTest, ReportsAFileWrittenBefore1970WithoutLastModified) {
  const std::string path = write_file("old.txt", "x");
  // One day before 1970 is still after 1601, so the ticks exist and it is the conversion to
  // milliseconds that yields none.
  const struct timespec times[2] = {{-86'400, 0}, {-86'400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto file = require_regular_file(path);
  ASSERT_TRUE(file.has_value());
  const PickedFile picked =
      picked_file_from_token({"ab", {file->path, file->size, file->last_write}});
  EXPECT_EQ(picked.last_modified, std::nullopt);
  EXPECT_EQ(picked_file_write(picked),
            R"({"token":"ab","name":"old.txt","size":1,"lastModified":null})");
}

TEST(PickedFileTest, NamesTheLastComponentLossily) {
  // The two bytes of the accented letter are valid UTF-8 and survive, while the lone 0xff becomes
  // the three-byte replacement character.
  const IssuedToken issued{"0a", {"/tmp/a/caf\xc3\xa9 \xff.txt", 3, kUnixEpochFileTime + 10'000}};
  const PickedFile picked = picked_file_from_token(issued);
  EXPECT_EQ(picked.name, "caf\xc3\xa9 \xef\xbf\xbd.txt");
  EXPECT_EQ(picked_files_write({picked, picked_file_from_token({"0b", {"/", 0, {}}})}),
            "[{\"token\":\"0a\",\"name\":\"caf\xc3\xa9 \xef\xbf\xbd.txt\",\"size\":3,"
            "\"lastModified\":1},"
            R"({"token":"0b","name":"","size":0,"lastModified":null}])");
}

}  // namespace
}  // namespace tessary::uploads
