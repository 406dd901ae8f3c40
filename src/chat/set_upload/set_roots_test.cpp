/*
 * Checks the path comparison, the naming of the roots folder, and the list of picked folders as it
 * appears both on disk and in memory. The fixture picks folders through the real coroutine with
 * the mutex held, always for the key "k1", on a runtime of its own. The tests then look at the
 * file's bytes, its mode and the map in SetUploadRoots separately, because a pick has to keep them
 * in step even when its write fails. Several tests damage the file or the folder by hand between
 * picks.
 */
#include "chat/set_upload/set_roots.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "chat/set_upload/set_upload_test_support.hpp"

namespace tessary::chat::set_upload {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Python's json module reading the file back, one element per line.
std::string python_elements(const fs::path& file) {
  // Inside the double quotes the shell passes the line break on to Python, which needs it because
  // a `for` statement cannot follow `import` after a semicolon.
  const std::string command =
      "/usr/bin/python3 -c \"import json,sys\n"
      "for e in json.load(open(sys.argv[1], encoding='utf-8')): print(e)\" " +
      file.string();
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
      out.append(buffer.data(), n);
    }
    ::pclose(pipe);
  }
  return out;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask drops the file type bits of st_mode, so a folder and a file can both be compared with
  // plain permission values.
  return info.st_mode & 0777;
}

TEST(SetPaths, AreEqualComponentByComponent) {
  EXPECT_TRUE(set_paths_equal("/x/y", "/x/y/"));
  EXPECT_TRUE(set_paths_equal("/x/y", "/x//y"));
  EXPECT_TRUE(set_paths_equal("/x/y//", "//x/y"));
  EXPECT_FALSE(set_paths_equal("/x/y", "/X/y"));
  // The leading "/" is a component of its own, so an absolute path differs from a relative one
  // with the same names.
  EXPECT_FALSE(set_paths_equal("/x/y", "x/y"));
  EXPECT_FALSE(set_paths_equal("/x/y", "/x/yz"));
  // A backslash is a name byte here: the folder "a\b" is not "a/b".
  EXPECT_FALSE(set_paths_equal("/a\\b", "/a/b"));
}

TEST(SetRootsDir, NamesTheFolderOrSaysWhyNot) {
  EXPECT_EQ(set_roots_dir(shell::AppPaths{"/data/app", {}, {}}),
            fs::path("/data/app/set-upload-roots"));
  const auto missing = set_roots_dir(std::unexpected(std::string("HOME is not set")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            gateway::GatewayError::invalid_argument("no app data dir: HOME is not set"));
}

class RootsFileTest : public ::testing::Test {
 protected:
  fs::path roots_dir() const { return folder_.path() / "data" / "set-upload-roots"; }
  fs::path file() const { return roots_dir() / "k1.json"; }
  // Remembers `picked` for key "k1" the way a pick does: under the roots lock.
  std::expected<void, gateway::GatewayError> remember(const std::string& picked) {
    // The closure is kept in a named variable because the coroutine reads `this` and `picked` from
    // it after suspending; a temporary closure would be gone by the time block_on runs the body.
    auto task = [this,
                 picked]() -> boost::asio::awaitable<std::expected<void, gateway::GatewayError>> {
      auto held = co_await roots_.mutex.lock();
      co_return co_await set_upload_roots_remember(roots_, held, roots_dir(), "k1", picked);
    };
    return runtime_.block_on(task());
  }

  TempFolder folder_{"set-roots"};
  async::Runtime runtime_{1, 1};
  uploads::SetUploadRoots roots_;
};

TEST_F(RootsFileTest, PickingAgainMovesTheRootToTheEndAndTheFileIsCompact) {
  ASSERT_TRUE(remember("/p/a"));
  ASSERT_TRUE(remember("/p/b \"quoted\""));
  // Equal to the first pick apart from the trailing "/", so it replaces that entry instead of
  // adding a third, and the new spelling is what gets stored.
  ASSERT_TRUE(remember("/p/a/"));
  EXPECT_EQ(read_file(file()), R"(["/p/b \"quoted\"","/p/a/"])");
  EXPECT_EQ(mode_of(roots_dir()), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(roots_.roots.at("k1"), (std::vector<std::string>{"/p/b \"quoted\"", "/p/a/"}));
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(roots_dir()), fs::directory_iterator()), 1);
}

TEST_F(RootsFileTest, TheFiftyFirstRootEvictsTheOldest) {
  // Counting from 0 to 50 makes 51 picks, one over the limit, so only "/p/f0" is dropped.
  for (int i = 0; i <= 50; ++i) ASSERT_TRUE(remember("/p/f" + std::to_string(i)));
  // Loaded from the file and not taken from the map, so the limit is shown to hold on disk too.
  const auto stored = set_upload_roots_load(roots_dir(), "k1");
  ASSERT_EQ(stored.size(), 50u);
  EXPECT_EQ(stored.front(), "/p/f1");
  EXPECT_EQ(stored.back(), "/p/f50");
  std::string expected;
  for (int i = 1; i <= 50; ++i) expected += "/p/f" + std::to_string(i) + "\n";
  EXPECT_EQ(python_elements(file()), expected);
}

TEST_F(RootsFileTest, AMalformedFileGivesNoRootsAndTheNextPickWritesOnlyTheNewOne) {
  fs::create_directories(roots_dir());
  // In turn: an element that is not a string, an object, text after the array, an empty file and a
  // trailing comma. One bad element discards the whole list, including the good "/p/a" before it.
  for (const char* text : {R"(["/p/a",3])", R"({"a":1})", R"(["/p/a"] x)", "", R"(["/p/a",])"}) {
    std::ofstream(file(), std::ios::binary) << text;
    EXPECT_TRUE(set_upload_roots_load(roots_dir(), "k1").empty()) << text;
  }
  std::ofstream(file(), std::ios::binary) << " [ \"/p/a\" , \"/p/b\" ]\n";
  EXPECT_EQ(set_upload_roots_load(roots_dir(), "k1"), (std::vector<std::string>{"/p/a", "/p/b"}));

  std::ofstream(file(), std::ios::binary) << R"(["/p/a",3])";
  // The direct loads above do not fill the map, so this pick reads the malformed file itself,
  // starts from an empty list and replaces the file.
  ASSERT_TRUE(remember("/p/new"));
  EXPECT_EQ(read_file(file()), R"(["/p/new"])");
}

TEST_F(RootsFileTest, TheOlderSharedFileGoesAtTheFirstRead) {
  const fs::path legacy = roots_dir().parent_path() / "set-upload-roots.json";
  fs::create_directories(legacy.parent_path());
  std::ofstream(legacy) << "{}";
  EXPECT_TRUE(set_upload_roots_load(roots_dir(), "k1").empty());
  EXPECT_FALSE(fs::exists(legacy));
}

TEST_F(RootsFileTest, AFailedWriteKeepsTheOldListInMemoryAndOnDisk) {
  ASSERT_TRUE(remember("/p/a"));
  const std::string before = read_file(file());
  // The roots file's place taken by a folder: the rename over it fails.
  fs::remove(file());
  // A regular file cannot be renamed over a folder, so the write gets as far as its last step and
  // fails there.
  fs::create_directories(file() / "inside");
  const auto failed = remember("/p/b");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, gateway::GatewayError::Kind::kInvalidArgument);
  EXPECT_TRUE(failed.error().message.starts_with("the picked folder could not be remembered: "))
      << failed.error().message;
  // "/p/b" must not show up here: the map would otherwise accept a folder that the file does not
  // list.
  EXPECT_EQ(roots_.roots.at("k1"), std::vector<std::string>{"/p/a"});
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(roots_dir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".roots-")) << entry.path();
  }
  fs::remove_all(file());
  std::ofstream(file(), std::ios::binary) << before;

  // A regular file where the roots folder goes.
  fs::remove_all(roots_dir());
  std::ofstream(roots_dir()) << "not a folder";
  // With the map emptied, the pick has to load again. Nothing can be read below a regular file, so
  // it starts from an empty list, and that empty list is what the failed write puts back.
  roots_.roots.clear();
  EXPECT_FALSE(remember("/p/c").has_value());
  EXPECT_EQ(roots_.roots.at("k1"), std::vector<std::string>{});
  EXPECT_EQ(read_file(roots_dir()), "not a folder");
}

TEST_F(RootsFileTest, APathThatIsNotUtf8IsNotWritten) {
  ASSERT_TRUE(remember("/p/a"));
  // The byte 0xFF cannot occur in UTF-8. The pick fails as a whole, and the earlier list stays in
  // the file.
  EXPECT_FALSE(remember("/p/\xFF").has_value());
  EXPECT_EQ(read_file(file()), R"(["/p/a"])");
}

}  // namespace
}  // namespace tessary::chat::set_upload
