/*
 * Runs install_agent_ssh against a temporary home with freshly generated key pairs and checks the
 * resulting files. Besides the full set-up it covers refusals that must leave the home empty and a
 * second set-up that fails halfway, where snapshots of the whole tree are compared. The executable
 * path rule is tested on its own.
 */
#include "agent_ssh/install.hpp"

#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "agent_ssh/agent_ssh_test_support.hpp"
#include "agent_ssh/files.hpp"
#include "support/read_file.hpp"

namespace tessary::agent_ssh {
namespace {

namespace fs = std::filesystem;
using tessary::test::read_file;
using test::TempHome;

const std::vector<std::string> kHostKeys = {"ssh-ed25519 AAAAhost"};

// Agent, alias and executable are fixed, so a test varies only the key id: "sshk_1" is valid and
// "nope" is not.
ValidatedKey key(std::string key_id) {
  return {"a1", std::move(key_id), "tessary-a1", "/opt/tessary", std::nullopt};
}

// Paths are relative to the home folder and only regular files are listed, so folders don't affect
// a comparison. A file that can't be read is recorded as "?".
std::map<std::string, std::string> snapshot(const fs::path& home) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), home).string()] = read_file(entry.path()).value_or("?");
    }
  }
  return files;
}

TEST(AgentSshInstall, ExecutablePathsTheShellWouldChangeAreRefused) {
  // A space and a '%' are both allowed, as the path is quoted and '%' is doubled when the block is
  // rendered.
  EXPECT_TRUE(is_usable_executable_path("/opt/Tessary 2/100%/tessary"));
  for (const char* path :
       {"/opt/a\"b", "/opt/a\nb", "/opt/a\rb", "/opt/$HOME/t", "/opt/`id`/t", "/opt/a\\b"}) {
    EXPECT_FALSE(is_usable_executable_path(path)) << path;
  }
  const auto self = executable_path_text();
  ASSERT_TRUE(self);
  EXPECT_TRUE(fs::path(*self).is_absolute());
  // Depends on the name of the test binary, so renaming that target breaks this line.
  EXPECT_TRUE(self->ends_with("agent_ssh_test"));
}

TEST(AgentSshInstall, WritesEveryFile) {
  TempHome home;
  platform::RecordingOwnerAccess owner;
  const auto pair = generate_ssh_keypair("tessary box");
  ASSERT_TRUE(pair);
  ASSERT_TRUE(install_agent_ssh({}, home.path(), key("sshk_1"), *pair, kHostKeys, owner));

  const fs::path dir = home.path() / ".ssh" / "tessary";
  // The private key text is stored byte for byte, while the public line gains a line feed.
  EXPECT_EQ(read_file(dir / "tessary-a1"), std::string(pair->private_key_text.view()));
  EXPECT_EQ(read_file(dir / "tessary-a1.pub"), pair->public_key_line + "\n");
  // The file is new, so there is no CRLF to follow and the line ends in a plain line feed.
  EXPECT_EQ(read_file(dir / "known_hosts"), "tessary-a1 ssh-ed25519 AAAAhost\n");
  EXPECT_EQ(read_file(home.path() / ".ssh" / "config"), "Include ~/.ssh/tessary/config\n");
  const auto block = find_valid_agent_block(home.path(), "a1");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->key_id, "sshk_1");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "tessary-a1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& entry : fs::directory_iterator(dir)) {
    // A successful install has renamed all its staging files, so none may be left.
    EXPECT_FALSE(entry.path().string().ends_with(".tessary-tmp")) << entry.path();
  }
}

TEST(AgentSshInstall, RefusesTheTokenFailureAndBadIds) {
  TempHome home;
  platform::RecordingOwnerAccess owner;
  const auto pair = generate_ssh_keypair("");
  ASSERT_TRUE(pair);
  const auto token_failed = install_agent_ssh(std::unexpected(std::string("disk full")),
                                              home.path(), key("sshk_1"), *pair, kHostKeys, owner);
  ASSERT_FALSE(token_failed);
  EXPECT_EQ(token_failed.error().text, "disk full");
  const auto bad = install_agent_ssh({}, home.path(), key("nope"), *pair, kHostKeys, owner);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "refusing an unexpected alias or key id");
  // Still empty, which shows that both refusals come before the first folder is made.
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(AgentSshInstall, FailedSecondSetUpLeavesTheFirstIntact) {
  TempHome home;
  platform::RecordingOwnerAccess owner;
  test::write_text(home.path() / ".ssh" / "config", "Host mine\n");
  const auto first = generate_ssh_keypair("one");
  ASSERT_TRUE(first);
  ASSERT_TRUE(install_agent_ssh({}, home.path(), key("sshk_1"), *first, kHostKeys, owner));
  const auto before = snapshot(home.path());

  // Take out the Include line so that the second set-up has every file to write.
  test::write_text(home.path() / ".ssh" / "config", "Host mine\n");
  auto expected = before;
  expected[".ssh/config"] = "Host mine\n";
  // A folder at this name makes staging the managed config fail after both new key files have been
  // staged, so the test also covers their removal.
  const fs::path blocker = home.path() / ".ssh" / "tessary" / "config.tessary-tmp";
  fs::create_directories(blocker);

  const auto second = generate_ssh_keypair("two");
  ASSERT_TRUE(second);
  const auto failed = install_agent_ssh({}, home.path(), key("sshk_2"), *second, kHostKeys, owner);
  ASSERT_FALSE(failed);
  // No rename had started, so the caller can be told that the first set-up still stands.
  EXPECT_FALSE(failed.error().changed);
  fs::remove(blocker);
  // Key files, block and known_hosts must still be those of sshk_1, with no staging file of the
  // second attempt among them.
  EXPECT_EQ(snapshot(home.path()), expected);
}

}  // namespace
}  // namespace tessary::agent_ssh
