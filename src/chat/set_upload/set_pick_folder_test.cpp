/*
 * Exercises the folder walk on real trees, the JSON writer on fixed values, and the
 * set_pick_folder command with queued dialog answers. The walk tests call set_pick_folder_walk
 * directly and, where a failure or a race is needed, pass a lister that interferes before
 * delegating to folder_entries_list. The command tests also inspect the stored roots file, because
 * a pick counts only once it has been remembered there.
 */
#include "chat/set_upload/set_pick_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "chat/set_upload/set_upload_test_support.hpp"

namespace tessary::chat::set_upload {
namespace {

namespace fs = std::filesystem;
using shell::testing::err;
using shell::testing::ok;
using testing::TempFolder;

// Creates the parent folders too, so a test can build a whole tree by naming just its files.
void write(const fs::path& path, std::string_view text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// resize_file sets the length without writing content, so files of several gigabytes take hardly
// any space where the file system supports holes.
void sparse(const fs::path& path, std::uint64_t size) {
  write(path, "");
  fs::resize_file(path, size);
}

std::vector<std::string> listed(const PickedFolder& folder) {
  std::vector<std::string> paths;
  for (const FolderFile& file : folder.files) paths.push_back(file.relative_path);
  return paths;
}

class WalkTest : public ::testing::Test {
 protected:
  fs::path root() const { return tree_.path() / "root"; }
  TempFolder tree_{"set-walk"};
};

// The five counted entries are ".git", "~$report.docx", "desktop.ini", "Thumbs.db" and "__MACOSX".
// A skipped folder counts once, and what lies inside it is not counted. Matching is
// case-sensitive, so "DESKTOP.INI" and "thumbs.db" are listed; the test needs a file system that
// keeps such names apart.
TEST_F(WalkTest, SystemNamesAreCountedAndNotEntered) {
  write(root() / ".git" / "HEAD");
  write(root() / ".git" / "objects" / "ab");
  write(root() / "~$report.docx");
  write(root() / "desktop.ini");
  write(root() / "Thumbs.db");
  write(root() / "DESKTOP.INI");
  write(root() / "thumbs.db");
  write(root() / "__MACOSX" / "x");
  const auto walked = set_pick_folder_walk(root().string());
  ASSERT_TRUE(walked.has_value()) << walked.error();
  EXPECT_EQ(walked->system, 5u);
  EXPECT_EQ(listed(*walked), (std::vector<std::string>{"DESKTOP.INI", "thumbs.db"}));
  EXPECT_EQ(walked->root, root().string());
  EXPECT_EQ(walked->name, "root");
}

TEST_F(WalkTest, PathsUseSlashesAndSortByBytes) {
  write(root() / "a.txt");
  write(root() / "B.txt");
  write(root() / "sub" / "deeper" / "f.txt", "12345");
  write(root() / "sub" / "Z.txt");
  // The trailing slash must not leave the name empty: last_component strips it before looking for
  // the last separator.
  const auto walked = set_pick_folder_walk(root().string() + "/");
  ASSERT_TRUE(walked.has_value());
  // Byte order puts capitals first, so "B.txt" precedes "a.txt", and "sub/Z.txt" precedes
  // "sub/deeper/f.txt". Sorting covers the whole relative path, not each folder separately.
  EXPECT_EQ(listed(*walked),
            (std::vector<std::string>{"B.txt", "a.txt", "sub/Z.txt", "sub/deeper/f.txt"}));
  EXPECT_EQ(walked->files[3].size, 5u);
  EXPECT_EQ(walked->name, "root");
  EXPECT_EQ(picked_folder_write(*walked).substr(0, 9), R"({"root":")");
}

TEST_F(WalkTest, LinksAndSpecialFilesArePassedOverSilently) {
  write(root() / "real.txt");
  write(tree_.path() / "outside" / "o1.txt");
  fs::create_directory_symlink(tree_.path() / "outside", root() / "to-outside");
  fs::create_symlink(tree_.path() / "outside" / "o1.txt", root() / "to-file");
  // The walk classifies entries with fstatat and opens only folders, so a pipe without a writer
  // cannot block it.
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  const auto walked = set_pick_folder_walk(root().string());
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(listed(*walked), std::vector<std::string>{"real.txt"});
  // Links and special files raise none of the three counters, unlike entries skipped for their
  // name or size.
  EXPECT_EQ(walked->system + walked->too_large + walked->over_count, 0u);
}

TEST_F(WalkTest, SizeAndCountLimits) {
  // The limit is inclusive: a file of exactly kMaxListedFileBytes is listed, and one byte more
  // moves it to too_large.
  sparse(root() / "exact.bin", kMaxListedFileBytes);
  sparse(root() / "over.bin", kMaxListedFileBytes + 1);
  sparse(root() / "huge.bin", 8ull << 30);
  const auto sized = set_pick_folder_walk(root().string());
  ASSERT_TRUE(sized.has_value());
  EXPECT_EQ(listed(*sized), std::vector<std::string>{"exact.bin"});
  EXPECT_EQ(sized->files[0].size, kMaxListedFileBytes);
  EXPECT_EQ(sized->too_large, 2u);

  // Starts from an empty tree so that the files from the size check do not count towards the 1000.
  fs::remove_all(root());
  for (int i = 0; i < 1001; ++i) {
    char name[16];
    // Zero padding makes byte order equal numeric order up to f1000, which the expected first and
    // last paths rely on.
    std::snprintf(name, sizeof name, "f%04d", i);
    write(root() / (i % 2 ? "odd" : "even") / name, "");
  }
  // There are 501 files in "even" and 500 in "odd". "odd" is walked first, so the heap is full
  // after 500 even files; the last one, even/f1000, then pushes out odd/f0999. That leaves
  // odd/f0997 as the last path kept, which shows that the cut follows path order and not the order
  // of discovery.
  const auto counted = set_pick_folder_walk(root().string());
  ASSERT_TRUE(counted.has_value());
  ASSERT_EQ(counted->files.size(), 1000u);
  EXPECT_EQ(counted->over_count, 1u);
  EXPECT_EQ(counted->files.front().relative_path, "even/f0000");
  // The last one in byte order is the one cut off.
  EXPECT_EQ(counted->files.back().relative_path, "odd/f0997");
}

TEST_F(WalkTest, AFolderThatCannotBeListedFailsTheWalk) {
  write(root() / "ok" / "a.txt");
  write(root() / "locked" / "b.txt");
  // Simulating the error in the lister avoids depending on file permissions, which would not stop
  // a test run as root.
  const FolderLister failing =
      [&](int fd, const fs::path& folder) -> std::expected<std::vector<std::string>, std::string> {
    if (folder.filename() == "locked") return std::unexpected(std::string("Permission denied"));
    return folder_entries_list(fd, folder);
  };
  // "ok" is walked before "locked", so a file has already been collected when the error arrives;
  // the walk still returns the error and no partial list.
  const auto walked = set_pick_folder_walk(root().string(), failing);
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error(), "Permission denied");
  // A missing folder is tolerated only below the root. When the picked folder itself cannot be
  // opened, the walk fails with the system's text.
  EXPECT_EQ(set_pick_folder_walk((root() / "missing").string()).error(),
            "No such file or directory");
}

TEST_F(WalkTest, AFolderSwappedForALinkDuringTheWalkIsNotFollowed) {
  write(root() / "a" / "mine.txt");
  write(root() / "b" / "other.txt");
  write(tree_.path() / "outside" / "secret.txt");
  // "b" is listed first (the walk takes the last name first); by then "a" was seen as a folder.
  const FolderLister swapping =
      [&](int fd, const fs::path& folder) -> std::expected<std::vector<std::string>, std::string> {
    // The swap happens while "b" is being listed, after "a" was queued as a folder but before it
    // is opened.
    if (folder.filename() == "b") {
      fs::remove_all(root() / "a");
      fs::create_directory_symlink(tree_.path() / "outside", root() / "a");
    }
    return folder_entries_list(fd, folder);
  };
  // Opening "a" now meets a link, which O_NOFOLLOW refuses, and the walk passes over it without
  // failing. Neither the removed "mine.txt" nor "secret.txt" may appear.
  const auto walked = set_pick_folder_walk(root().string(), swapping);
  ASSERT_TRUE(walked.has_value()) << walked.error();
  EXPECT_EQ(listed(*walked), std::vector<std::string>{"b/other.txt"});
}

// Neither \xe9 before "." nor a lone \xff is valid UTF-8. The file and the folder count once each,
// and "inside.txt" is never reached, which gives 2. The file system must accept arbitrary bytes in
// names.
TEST_F(WalkTest, NamesThatAreNotUtf8AreLeftOutAndCounted) {
  write(root() / "ok.txt");
  write(root() / "caf\xe9.txt");
  write(root() / "d\xff" / "inside.txt");
  const auto walked = set_pick_folder_walk(root().string());
  ASSERT_TRUE(walked.has_value());
  EXPECT_EQ(listed(*walked), std::vector<std::string>{"ok.txt"});
  EXPECT_EQ(walked->system, 2u);
}

TEST(PickedFolderWrite, KeysInOrder) {
  // The positional values follow the field order of PickedFolder, so reordering its fields would
  // change what this test feeds in.
  PickedFolder folder{"/r", "r", {{"a b", 3}}, 1, 2, 0};
  EXPECT_EQ(picked_folder_write(folder),
            R"({"root":"/r","name":"r","files":[{"relativePath":"a b","size":3}],"system":1,)"
            R"("tooLarge":2,"overCount":0})");
  EXPECT_EQ(picked_folder_write(PickedFolder{"/", "", {}, 0, 0, 0}),
            R"({"root":"/","name":"","files":[],"system":0,"tooLarge":0,"overCount":0})");
}

class PickFolderTest : public testing::SetUploadFixture {
 protected:
  fs::path root() const { return tree_.path() / "root"; }
  fs::path roots_file() const { return roots_dir() / "e4de44bcbe7594cd76caef5086a7ad41.json"; }
  // Waits for the reply, so a test has to queue the dialog's answer beforehand.
  shell::InvokeResponse pick() {
    return call("set_pick_folder", std::string(R"({"identity":)") + std::string(kIdentity) + "}");
  }
  TempFolder tree_{"set-pick"};
};

TEST_F(PickFolderTest, APickedFolderIsListedAndRemembered) {
  sign_in();
  write(root() / "a.txt", "abc");
  dialogs_->queue_folder(root().string());
  // Compares the complete reply, which also pins the key order and the size of 3 bytes for "abc".
  EXPECT_EQ(pick(), ok(R"({"root":")" + root().string() +
                       R"(","name":"root","files":[{"relativePath":"a.txt","size":3}],)"
                       R"("system":0,"tooLarge":0,"overCount":0})"));
  std::ifstream file(roots_file());
  std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, "[\"" + root().string() + "\"]");
  // The remembered folder now hands out tokens.
  const auto token = call("set_member_token", std::string(R"({"identity":)") +
                                                  std::string(kIdentity) + R"(,"root":")" +
                                                  root().string() + R"(","relativePath":"a.txt"})");
  EXPECT_EQ(token.kind, shell::InvokeResponse::Kind::kOkJson) << token.json_text;
}

TEST_F(PickFolderTest, ADismissedDialogAnswersNullAndLeavesTheFileAlone) {
  sign_in();
  fs::create_directories(roots_dir());
  // Existing content makes an unwanted rewrite visible; a dismissed dialog returns before the
  // roots are locked or changed.
  std::ofstream(roots_file()) << R"(["/kept"])";
  dialogs_->queue_folder(std::nullopt);
  EXPECT_EQ(pick(), ok("null"));
  std::ifstream file(roots_file());
  std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, R"(["/kept"])");
}

TEST_F(PickFolderTest, FailuresAndASignOutWhileTheDialogIsOpen) {
  sign_in();
  // No dialog answer is queued here, because the identity is refused before the dialog would be
  // opened.
  EXPECT_EQ(call("set_pick_folder", R"({"identity":{"orgId":"org-1","humanId":"human-9"}})"),
            err(R"({"kind":"identity_changed"})"));

  dialogs_->queue_folder((tree_.path() / "missing").string());
  const auto unreadable = pick();
  ASSERT_EQ(unreadable.kind, shell::InvokeResponse::Kind::kErr);
  EXPECT_EQ(
      unreadable.json_text,
      R"({"kind":"invalid_argument","message":"folder could not be read: No such file or directory"})");

  // The person answers only after a sign-out: nothing is remembered.
  write(root() / "a.txt");
  // The promise marks the moment the dialog is up. By then set_pick_folder has read the sign-out
  // generation; a sign-out before that read would go unnoticed by the later comparison, and the
  // folder would be remembered.
  std::promise<void> shown;
  dialogs_->on_shown([&shown](const platform::QueuedDialogs::Shown&) { shown.set_value(); });
  // The delayed answer leaves time for the sign-out to arrive while the dialog is still open.
  dialogs_->queue_folder(root().string(), std::chrono::milliseconds(1000));
  // Invoked without waiting for the reply, since the test has to issue the sign-out while this
  // call is pending.
  auto pending = gateway_->page("main")->invoke(
      "set_pick_folder",
      shell::Payload::json(std::string(R"({"identity":)") + std::string(kIdentity) + "}"));
  ASSERT_EQ(shown.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(call("uploads_cancel_all", "{}").kind, shell::InvokeResponse::Kind::kOkJson);
  // The folder is still walked after the answer, but the generation compared under the roots lock
  // has changed, so the reply is null and no file is written.
  EXPECT_EQ(shell::testing::await(std::move(pending)), ok("null"));
  EXPECT_FALSE(fs::exists(roots_file()));
}

}  // namespace
}  // namespace tessary::chat::set_upload
