/*
 * Tests a clipboard kept as files in a folder. Each fixture test gets its own temporary directory,
 * and boards built by make() point at the same folder inside it, so two of them can contend for
 * it. The tests check the board's own answers as well as the raw files, down to their bytes and
 * permission bits.
 */
#include "platform/headless/folder_clipboard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

namespace tessary::platform::headless {
namespace {

namespace fs = std::filesystem;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits, so callers compare plain permissions such as 0600.
  return st.st_mode & 0777;
}

class FolderClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/tessary-clipboard-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  FolderClipboard make() { return FolderClipboard(root_ / "app" / "clipboard"); }

  fs::path root_;
};

TEST_F(FolderClipboardTest, OpeningIsExclusiveAcrossOpeners) {
  auto ours = make();
  auto theirs = make();
  ASSERT_TRUE(theirs.open());
  EXPECT_EQ(mode_of(ours.folder()), 0700u);
  EXPECT_FALSE(ours.open());
  theirs.close();
  ASSERT_TRUE(ours.open());
  EXPECT_FALSE(theirs.open());
  ours.close();
}

TEST_F(FolderClipboardTest, WritesTheTextBlockAndFormatsAndEmptiesThemAll) {
  auto board = make();
  ASSERT_TRUE(board.open());
  const std::u16string units = u"h\u00e9\U0001F600";
  std::u16string block = units;
  block.push_back(u'\0');
  ASSERT_TRUE(board.set_unicode_text(block));
  const auto format = board.register_format("CanIncludeInClipboardHistory");
  ASSERT_TRUE(format);
  EXPECT_EQ(board.register_format("CanIncludeInClipboardHistory"), format);
  // A format's name becomes part of its file name, so one holding a path is refused.
  EXPECT_FALSE(board.register_format("../escape"));
  ASSERT_TRUE(board.set_format_u32(*format, 0));

  const fs::path text = board.folder() / "text";
  // Five UTF-16 units, low byte first: h, e9, the surrogates d83d and de00, and the terminator.
  // The length 10 is explicit because the literal would otherwise end at its first zero byte.
  EXPECT_EQ(file_bytes(text), std::string("h\0\xe9\0\x3d\xd8\x00\xde\0\0", 10));
  EXPECT_EQ(mode_of(text), 0600u);
  EXPECT_EQ(file_bytes(board.folder() / "format.CanIncludeInClipboardHistory"),
            std::string(4, '\0'));

  ASSERT_TRUE(board.has_unicode_text());
  SecretU16 read;
  ASSERT_TRUE(board.read_unicode_text(read));
  EXPECT_EQ(std::u16string(read.begin(), read.end()), block);

  ASSERT_TRUE(board.empty());
  EXPECT_FALSE(board.has_unicode_text());
  std::map<std::string, int> left;
  for (const auto& entry : fs::directory_iterator(board.folder())) {
    left[entry.path().filename().string()]++;
  }
  // The lock file outlives emptying, since the board is still open.
  EXPECT_EQ(left, (std::map<std::string, int>{{"lock", 1}}));
  board.close();
}

TEST(FolderClipboardDir, RuntimeFolderWhenAbsoluteElseLocalData) {
  const fs::path local = "/home/u/.cache/app.id";
  auto env_with = [](std::optional<std::string> value) {
    return [value](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_RUNTIME_DIR") return value;
      return std::nullopt;
    };
  };
  EXPECT_EQ(folder_clipboard_dir("app.id", env_with("/run/user/1000"), local),
            fs::path("/run/user/1000/app.id/clipboard"));
  // A relative runtime folder is treated like an unset one.
  EXPECT_EQ(folder_clipboard_dir("app.id", env_with("relative/dir"), local), local / "clipboard");
  EXPECT_EQ(folder_clipboard_dir("app.id", env_with(std::nullopt), local), local / "clipboard");
}

}  // namespace
}  // namespace tessary::platform::headless
