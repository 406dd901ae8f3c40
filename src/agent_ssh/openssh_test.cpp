// The written files as the OpenSSH client reads them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_ssh/agent_ssh_test_support.hpp"
#include "agent_ssh/files.hpp"
#include "agent_ssh/managed_config.hpp"
#include "agent_ssh/ssh_keypair.hpp"
#include "support/subprocess.hpp"

namespace tessary::agent_ssh {
namespace {

namespace fs = std::filesystem;
using test::TempHome;

// Cuts a public key line down to its type and base64 text, so lines with and without a comment
// compare equal. The second search also stops at a line feed, because the output of ssh-keygen may
// end right after the key.
std::string first_two_words(std::string_view line) {
  const std::size_t first = line.find(' ');
  const std::size_t second = line.find_first_of(" \n", first + 1);
  return std::string(line.substr(0, second));
}

TEST(OpenSsh, KeygenReadsTheGeneratedKeys) {
  TempHome home;
  for (int i = 0; i < 20; ++i) {
    // Even rounds have no comment and odd ones a comment of growing length, from one "x" in round
    // 1 to nineteen in round 19. The comment is stored inside the private key, so its length
    // shifts the padding that ssh-keygen checks.
    const std::string comment = i % 2 == 0 ? "" : "tessary host-" + std::string(i, 'x');
    const auto pair = generate_ssh_keypair(comment);
    ASSERT_TRUE(pair);
    const fs::path key = home.path() / ("tessary-k" + std::to_string(i));
    // The file has to be private to its owner, since ssh-keygen refuses a private key that others
    // can read.
    ASSERT_TRUE(write_new_private_file(key, crypto::as_bytes(pair->private_key_text.view())));
    const auto result =
        tessary::test::run_process("/usr/bin/ssh-keygen", {"ssh-keygen", "-y", "-f", key.string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(first_two_words(result.out), first_two_words(pair->public_key_line)) << i;
  }
}

// Finds "<name> <value>" in `ssh -G` output.
std::string option(const std::string& output, const std::string& name) {
  // The added space keeps "user" from matching the "userknownhostsfile" line.
  const std::string prefix = name + " ";
  std::size_t at = 0;
  while (at < output.size()) {
    const std::size_t end = output.find('\n', at);
    const std::string line = output.substr(at, end - at);
    // On a last line without a line feed `end` is npos; the length is then far too large and
    // substr cuts it to the rest of the text.
    if (line.starts_with(prefix)) return line.substr(prefix.size());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

TEST(OpenSsh, ResolvesTheRenderedBlock) {
  TempHome home;
  ValidatedKey key{"Build_Agent.01", "sshk_abc", "tessary-build-agent01", "/opt/100%/tessary",
                   "ubuntu"};
  std::string text = render_agent_ssh_block("", key);
  // The text began empty, so the file has "\r\n" endings throughout and ssh has to read those as
  // well.
  text = render_agent_ssh_block(text,
                                {"other", "sshk_def", "tessary-other-dev", "/opt/t", std::nullopt});
  const fs::path config = home.path() / "config";
  test::write_text(config, text);

  // -G prints the settings ssh would use for the alias without connecting, and -F makes it read
  // this file instead of the user's and the system's configuration.
  const auto result = tessary::test::run_process(
      "/usr/bin/ssh", {"ssh", "-G", "-F", config.string(), "tessary-build-agent01"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(option(result.out, "user"), "ubuntu");
  // ssh prints the command before expanding it, so the doubled percent sign is still there.
  EXPECT_EQ(option(result.out, "proxycommand"),
            "\"/opt/100%%/tessary\" ssh-proxy --agent Build_Agent.01 --key sshk_abc");
  EXPECT_EQ(option(result.out, "identitiesonly"), "yes");
  EXPECT_EQ(option(result.out, "stricthostkeychecking"), "true");
  EXPECT_EQ(option(result.out, "serveraliveinterval"), "30");
  EXPECT_EQ(option(result.out, "serveralivecountmax"), "4");
  EXPECT_TRUE(option(result.out, "identityfile").ends_with("/.ssh/tessary/tessary-build-agent01"));
  EXPECT_TRUE(option(result.out, "userknownhostsfile").ends_with("/.ssh/tessary/known_hosts"));

  // The second alias must get its own command, which shows that the first block ends where the
  // next Host line starts.
  const auto other = tessary::test::run_process(
      "/usr/bin/ssh", {"ssh", "-G", "-F", config.string(), "tessary-other-dev"});
  ASSERT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(option(other.out, "proxycommand"), "\"/opt/t\" ssh-proxy --agent other --key sshk_def");
}

}  // namespace
}  // namespace tessary::agent_ssh
