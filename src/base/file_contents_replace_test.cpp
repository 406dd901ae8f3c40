/*
 * Exercises file_contents_replace() on a real file system, with a fresh temporary folder for each
 * test. Plain contents go in through replace(), while tests that need control over the writing
 * step pass a callback that receives the descriptor to fill. Results are checked by reading the
 * file back and often by counting the folder's entries, which shows whether a temporary file
 * stayed behind. Tests that must change process-wide state fork a child, which answers by exit
 * status: 0 for the expected error, 1 for another outcome, 2 when its setup failed.
 */
#include "base/file_contents_replace.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tessary {
namespace {

namespace fs = std::filesystem;

// Owns a new folder for the life of one test. mkdtemp() overwrites the X's of its argument in
// place, so the pattern has to be a mutable string.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "file-write-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // With an error_code a failed removal does not throw filesystem_error, which would end the
    // program if it left this destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as "", so a test that expects empty content must check
// separately that the file exists.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::expected<void, int> replace(const fs::path& path, std::string_view text) {
  return file_contents_replace(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The iterator leaves out "." and "..", so 1 means that the target is alone in the folder.
std::size_t entries(const fs::path& folder) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(FileContentsReplace, CreatesOrReplacesTheWholeContentAndKeepsTheMode) {
  TempFolder dir;
  const fs::path file = dir.path() / "out.txt";
  ASSERT_TRUE(replace(file, "").has_value());
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(read(file), "");

  // The old text is 25 bytes and the new one 3, so a write in place without truncation would leave
  // a visible tail.
  write(file, "a much longer old content");
  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(replace(file, "new").has_value());
  EXPECT_EQ(read(file), "new");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file is left behind
}

TEST(FileContentsReplace, WritesThroughASymbolicLink) {
  TempFolder dir;
  fs::create_directory(dir.path() / "real");
  const fs::path target = dir.path() / "real" / "doc.txt";
  write(target, "old");
  const fs::path link = dir.path() / "link.txt";
  // A relative link target is resolved from the link's own folder, not from the working directory.
  fs::create_symlink("real/doc.txt", link);

  ASSERT_TRUE(replace(link, "through").has_value());
  // A rename over the link's own path would have turned it into a regular file and left the target
  // old.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(target), "through");
}

TEST(FileContentsReplace, PathsThatCannotHoldAFileFailWithTheSystemError) {
  TempFolder dir;
  write(dir.path() / "plain", "x");
  EXPECT_EQ(replace(dir.path() / "plain" / "child", "y"), std::unexpected(ENOTDIR));
  EXPECT_EQ(replace(dir.path(), "y"), std::unexpected(EISDIR));
  // A missing parent folder is an error here; it is not created.
  EXPECT_EQ(replace(dir.path() / "missing" / "child", "y"), std::unexpected(ENOENT));
  EXPECT_EQ(read(dir.path() / "plain"), "x");
}

// A write cut short by the file size limit (as a full disk would) must leave the file that was
// there whole: the child process writes under the limit and reports what it got.
TEST(FileContentsReplace, AFailedWriteKeepsTheOldContent) {
  TempFolder dir;
  const fs::path file = dir.path() / "keep.bin";
  // Larger than the child's limit of 1024 bytes, so the parent has to write it before the fork,
  // under its own limit.
  const std::string old(3000, 'o');
  write(file, old);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The default action of SIGXFSZ ends the process; once it is ignored, the write fails with
    // EFBIG instead.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1024, 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    // 8192 bytes cannot fit under 1024, so the write must fail. Leaving through ::_exit() runs no
    // destructors, so the child does not delete the folder the parent still checks.
    auto written = replace(file, std::string(8192, 'n'));
    ::_exit(!written && written.error() == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read(file), old);
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(FileContentsReplace, SavesUnderTheLongestNameTheFileSystemTakes) {
  TempFolder dir;
  // 127 two-byte characters make 254 bytes and the "x" makes 255. A temporary name formed by
  // adding anything to this one would be too long for the file system.
  std::string longest;
  while (longest.size() + 2 <= 255) longest += "\xc3\xa7";  // "ç", 127 of them
  longest += "x";
  ASSERT_EQ(longest.size(), 255u);
  ASSERT_TRUE(replace(dir.path() / longest, "first").has_value());
  ASSERT_TRUE(replace(dir.path() / longest, "second").has_value());
  EXPECT_EQ(read(dir.path() / longest), "second");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(FileContentsReplace, AFailedRenameOrFillLeavesNoTemporaryFile) {
  TempFolder dir;
  const fs::path file = dir.path() / "state.bin";
  write(file, "old");
  // Fails without touching the descriptor; the caller must get this same error back.
  const FileFill failing = [](int) -> std::expected<void, int> { return std::unexpected(EIO); };
  EXPECT_EQ(file_contents_replace(file, failing), std::unexpected(EIO));
  EXPECT_EQ(read(file), "old");
  EXPECT_EQ(entries(dir.path()), 1u);

  // The fill swaps a folder in where the file was: the rename over it fails.
  const FileFill swap = [&](int fd) {
    fs::remove(file);
    fs::create_directory(file);
    write(file / "inside", "x");
    // Writes nothing and succeeds, so the failure can only come from the steps after the fill.
    return fd_write_all(fd, std::span<const std::uint8_t>());
  };
  EXPECT_FALSE(file_contents_replace(file, swap).has_value());
  // The one entry is the folder now standing at `file`; "inside" lies one level deeper and is not
  // counted.
  EXPECT_EQ(entries(dir.path()), 1u) << "the temporary file outlived a failed rename";
}

// Root may write any file, so the person is played by an unprivileged child process.
TEST(FileContentsReplace, RefusesAReadOnlyFileThePersonCouldNotWrite) {
  // mkdtemp() creates the folder with mode 0700. It is opened to everyone below, since otherwise
  // the child could get EACCES from the folder and the test would pass without the file's mode
  // mattering.
  TempFolder dir;
  ::chmod(dir.path().c_str(), 0777);
  const fs::path file = dir.path() / "locked.txt";
  write(file, "old");
  ::chmod(file.c_str(), 0444);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: after setuid() the process no longer has the right to change it.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    // A rename needs write permission on the folder, not on the file it replaces, so mode 0444
    // alone would not stop it.
    auto written = replace(file, "new");
    ::_exit(!written && written.error() == EACCES ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the read-only file was replaced";
  EXPECT_EQ(read(file), "old");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(FileContentsReplace, CopiesAWholeSourceWithoutMovingItsOffset) {
  TempFolder dir;
  std::string source_bytes(3 << 20, '\0');
  // The pattern repeats every 256 bytes, so a chunk that is lost or shifted by another distance
  // shows up in the comparison.
  for (std::size_t i = 0; i < source_bytes.size(); ++i) source_bytes[i] = static_cast<char>(i * 7);
  write(dir.path() / "source", source_bytes);
  const int source = ::open((dir.path() / "source").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(source, 0);
  // The copy must hold the first five bytes too, and the offset must still be 5 afterwards.
  ASSERT_EQ(::lseek(source, 5, SEEK_SET), 5);
  write(dir.path() / "copy", "old");
  ASSERT_TRUE(file_contents_replace(dir.path() / "copy", [source](int fd) {
                return fd_copy_all(source, fd);
              }).has_value());
  EXPECT_EQ(read(dir.path() / "copy"), source_bytes);
  EXPECT_EQ(::lseek(source, 0, SEEK_CUR), 5);
  ::close(source);
}

}  // namespace
}  // namespace tessary
