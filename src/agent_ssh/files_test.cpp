/*
 * Checks staged writes, the Include line and block lookup against real files in a temporary home,
 * so that modes, links and leftover staging files are seen on disk. A recording owner port is
 * passed to the writers, and its calls() show whether a file was restricted and under which name.
 * Tests that assert exact modes open the umask first, since an ordinary mask could hide a mode
 * that was never set. The last test sits in the token_store namespace and covers
 * write_file_consuming_path.
 */
#include "agent_ssh/files.hpp"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "agent_ssh/agent_ssh_test_support.hpp"
#include "support/read_file.hpp"
#include "token_store/write_file_consuming_path.hpp"

namespace tessary::agent_ssh {
namespace {

namespace fs = std::filesystem;
using tessary::test::read_file;
using test::TempHome;
using test::write_text;

// Uses stat, so a link is followed to its file. If stat fails, the test is marked failed and the
// result is 0, because st starts zeroed.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A umask that would make new files group- and other-writable, restored afterwards.
class OpenUmask {
 public:
  // umask can only be read by setting it, so the old mask comes from the same call. The mask
  // belongs to the whole process and would leak into later tests without the destructor.
  OpenUmask() : old_(::umask(0)) {}
  ~OpenUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(AgentSshPaths, KeyPathsNeedAValidAlias) {
  const fs::path home = "/home/u";
  EXPECT_EQ(ssh_product_dir(home), fs::path("/home/u/.ssh/tessary"));
  EXPECT_EQ(ssh_private_key_path(home, "tessary-a"), fs::path("/home/u/.ssh/tessary/tessary-a"));
  EXPECT_EQ(ssh_public_key_path(home, "tessary-a"), fs::path("/home/u/.ssh/tessary/tessary-a.pub"));
  // An alias that breaks the rule gives no path at all: "../x" would climb out of the product
  // folder, and "tessary-A" fails for its capital letter alone.
  EXPECT_EQ(ssh_private_key_path(home, "../x"), std::nullopt);
  EXPECT_EQ(ssh_public_key_path(home, "tessary-A"), std::nullopt);
}

TEST(AgentSshFiles, ReadTextOrEmpty) {
  TempHome home;
  // A missing file counts as empty text, so a first set-up takes the same route as a later one.
  // Only something that exists but can't be read as UTF-8 text is an error, and line ends come
  // back unchanged.
  EXPECT_EQ(read_text_or_empty(home.path() / "missing"), std::string());
  write_text(home.path() / "text", "a\r\nb");
  EXPECT_EQ(read_text_or_empty(home.path() / "text"), "a\r\nb");
  write_text(home.path() / "bad", "\xff\xfe");
  EXPECT_FALSE(read_text_or_empty(home.path() / "bad").has_value());
  EXPECT_FALSE(read_text_or_empty(home.path()).has_value());  // a folder
}

TEST(AgentSshFiles, StagedWriteModes) {
  const OpenUmask umask_open;
  TempHome home;
  platform::RecordingOwnerAccess owner;

  const fs::path plain = home.path() / "known_hosts";
  ASSERT_TRUE(write_file_staged(plain, crypto::as_bytes("one\n"), false, owner));
  EXPECT_EQ(read_file(plain), "one\n");
  // With the umask at 0, a file created without an explicit mode would show up here as group- or
  // other-writable.
  EXPECT_EQ(mode_of(plain), 0644);
  EXPECT_TRUE(owner.calls().empty());

  const fs::path restricted = home.path() / "config";
  ASSERT_TRUE(write_file_staged(restricted, crypto::as_bytes("x"), true, owner));
  EXPECT_EQ(mode_of(restricted), 0600);
  ASSERT_EQ(owner.calls().size(), 1u);
  // The port was given the staging name, so the file is restricted before it appears under its
  // final name.
  EXPECT_EQ(owner.calls()[0].filename(), "config.tessary-tmp");

  // An existing file keeps its mode, and the owner port is not asked again.
  ASSERT_EQ(::chmod(plain.c_str(), 0640), 0);
  // Restriction is asked for here, yet 0640 survives and the call count stays at 1: the flag
  // matters only for a file that doesn't exist yet.
  ASSERT_TRUE(write_file_staged(plain, crypto::as_bytes("two\n"), true, owner));
  EXPECT_EQ(read_file(plain), "two\n");
  EXPECT_EQ(mode_of(plain), 0640);
  EXPECT_EQ(owner.calls().size(), 1u);
  EXPECT_FALSE(fs::exists(home.path() / "known_hosts.tessary-tmp"));
}

TEST(AgentSshFiles, StagedWriteFollowsLinksToTheFinalFile) {
  TempHome home;
  platform::RecordingOwnerAccess owner;
  const fs::path real = home.path() / "dotfiles" / "ssh_config";
  write_text(real, "old");
  fs::create_symlink(real, home.path() / "config");
  // The rename has to land on the link's target. Renaming onto "config" itself would replace the
  // link with a plain file and leave the old text in dotfiles.
  ASSERT_TRUE(write_file_staged(home.path() / "config", crypto::as_bytes("new"), false, owner));
  EXPECT_TRUE(fs::is_symlink(home.path() / "config"));
  EXPECT_EQ(read_file(real), "new");
}

TEST(AgentSshFiles, FailedStagingLeavesTheTargetAndUncommittedStagingIsRemoved) {
  TempHome home;
  platform::RecordingOwnerAccess owner;
  const fs::path target = home.path() / "config";
  write_text(target, "first");
  // A folder at the staging name makes the staging write fail for any user, whereas a permission
  // bit would not stop root.
  fs::create_directories(home.path() / "config.tessary-tmp");
  EXPECT_FALSE(write_file_staged(target, crypto::as_bytes("second"), false, owner));
  EXPECT_EQ(read_file(target), "first");
  fs::remove(home.path() / "config.tessary-tmp");

  {
    // The scope ends without commit(), so the StagedFile's destructor has to remove the staging
    // file and leave the target alone.
    auto staged = StagedFile::write(target, crypto::as_bytes("second"), false, owner);
    ASSERT_TRUE(staged);
    EXPECT_TRUE(fs::exists(staged->staging()));
  }
  EXPECT_FALSE(fs::exists(home.path() / "config.tessary-tmp"));
  EXPECT_EQ(read_file(target), "first");
}

TEST(AgentSshFiles, NewPrivateFileIsOwnerOnlyAndNeverReplaced) {
  const OpenUmask umask_open;
  TempHome home;
  const fs::path key = home.path() / "tessary-a";
  ASSERT_TRUE(write_new_private_file(key, crypto::as_bytes("secret\n")));
  EXPECT_EQ(mode_of(key), 0600);
  EXPECT_EQ(read_file(key), "secret\n");
  // A second write to an existing name must fail, not truncate, or a key already in use would be
  // lost.
  EXPECT_FALSE(write_new_private_file(key, crypto::as_bytes("other\n")));
  EXPECT_EQ(read_file(key), "secret\n");
}

TEST(AgentSshInclude, WritesOnceAndBacksUpOnce) {
  TempHome home;
  platform::RecordingOwnerAccess owner;
  const fs::path config = home.path() / ".ssh" / "config";
  const fs::path backup = home.path() / ".ssh" / "config.tessary-backup";
  write_text(config, "Host a\r\n  User me\r\n");

  ASSERT_TRUE(ensure_ssh_config_include(home.path(), owner));
  // The file uses CRLF, so the added line and the blank line after it do too. The backup holds the
  // text from before the change.
  EXPECT_EQ(read_file(config), "Include ~/.ssh/tessary/config\r\n\r\nHost a\r\n  User me\r\n");
  EXPECT_EQ(read_file(backup), "Host a\r\n  User me\r\n");

  // Equal contents wouldn't tell a skipped write from a repeated one, so the modification time is
  // compared.
  const auto written = fs::last_write_time(config);
  ASSERT_TRUE(ensure_ssh_config_include(home.path(), owner));
  EXPECT_EQ(fs::last_write_time(config), written);

  // The user takes the line out again: the earlier backup stays as it was.
  write_text(config, "Host b\n");
  ASSERT_TRUE(ensure_ssh_config_include(home.path(), owner));
  EXPECT_EQ(read_file(config), "Include ~/.ssh/tessary/config\n\nHost b\n");
  EXPECT_EQ(read_file(backup), "Host a\r\n  User me\r\n");
  EXPECT_TRUE(owner.calls().empty());  // the file existed each time
}

TEST(AgentSshInclude, PresentIncludeLeavesTheFileAlone) {
  TempHome home;
  platform::RecordingOwnerAccess owner;
  const fs::path config = home.path() / ".ssh" / "config";
  // Lower case, '=' in place of a space, quotes and a place inside a Host block all still count as
  // the Include line.
  write_text(config, "Host x\n  include=\"~/.ssh/tessary/config\"\n");
  ASSERT_TRUE(ensure_ssh_config_include(home.path(), owner));
  EXPECT_EQ(read_file(config), "Host x\n  include=\"~/.ssh/tessary/config\"\n");
  EXPECT_FALSE(fs::exists(home.path() / ".ssh" / "config.tessary-backup"));
}

TEST(AgentSshInclude, NewConfigIsRestrictedAndFolderPrivate) {
  const OpenUmask umask_open;
  TempHome home;
  platform::RecordingOwnerAccess owner;
  // Nothing exists yet, not even .ssh. The folder must come out as 0700 despite the open umask,
  // the owner port is asked once for the new file, and there is no earlier text to back up.
  ASSERT_TRUE(ensure_ssh_config_include(home.path(), owner));
  const fs::path config = home.path() / ".ssh" / "config";
  EXPECT_EQ(read_file(config), "Include ~/.ssh/tessary/config\n");
  EXPECT_EQ(mode_of(config), 0600);
  EXPECT_EQ(mode_of(home.path() / ".ssh"), 0700);
  EXPECT_EQ(owner.calls().size(), 1u);
  EXPECT_FALSE(fs::exists(home.path() / ".ssh" / "config.tessary-backup"));
}

TEST(AgentSshFind, FirstBlockOfTheAgentAndItsValidity) {
  TempHome home;
  EXPECT_EQ(find_agent_block(home.path(), "a"), std::nullopt);
  // Agent a has two blocks: the first has a bad alias (capital A), the second is valid. Lookup
  // stops at the first, so find_agent_block returns sshk_1 and find_valid_agent_block returns none
  // without going on to sshk_2.
  write_text(ssh_product_dir(home.path()) / "config",
             "# >>> tessary agent a key sshk_1\nHost tessary-A\n# <<< tessary agent a\n"
             "# >>> tessary agent a key sshk_2\nHost tessary-a\n# <<< tessary agent a\n"
             "# >>> tessary agent b key sshk_3\nHost tessary-b\n# <<< tessary agent b\n");
  const auto a = find_agent_block(home.path(), "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->key_id, "sshk_1");
  EXPECT_EQ(find_valid_agent_block(home.path(), "a"), std::nullopt);
  const auto b = find_valid_agent_block(home.path(), "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->host_alias, "tessary-b");
}

}  // namespace
}  // namespace tessary::agent_ssh

namespace tessary::token_store {
namespace {

TEST(WriteFileConsumingPath, CreatesOrTruncates) {
  agent_ssh::test::TempHome home;
  const auto path = home.path() / "marker";
  // The second write is shorter on purpose: without truncation the file would read "abnger".
  ASSERT_TRUE(write_file_consuming_path(path, {'l', 'o', 'n', 'g', 'e', 'r'}));
  ASSERT_TRUE(write_file_consuming_path(path, {'a', 'b'}));
  EXPECT_EQ(tessary::test::read_file(path), "ab");
  // The parent folder is not created for the caller, so a missing one is an error.
  const auto failed = write_file_consuming_path(home.path() / "missing" / "x", {'a'});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, TokenStoreError::Kind::kOther);
}

}  // namespace
}  // namespace tessary::token_store
