/*
 * Checks the managed-configuration functions against literal texts, so that a changed space, line
 * ending or block order fails a test. Expected blocks come from block_text, which spells out each
 * line by hand and does not borrow from render_agent_ssh_block. Several tests feed rendered or
 * removed text back into parse_managed_blocks, because the parser reads marker lines more loosely
 * than the remover does. Texts go in and out as values and the tests share no state, so their
 * order does not matter.
 */
#include "agent_ssh/managed_config.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessary::agent_ssh {
namespace {

// Joins texts by appending (GCC 12 warns falsely on chains of std::string operator+).
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const auto part : parts) out += part;
  return out;
}

ValidatedKey key_for(std::string agent, std::string key_id, std::string alias) {
  // The values follow the declaration order of ValidatedKey. The last one leaves ssh_user unset,
  // so a rendered block has no User line unless the test sets one.
  return {std::move(agent), std::move(key_id), std::move(alias), "/opt/tessary/tessary",
          std::nullopt};
}

// The expected block for a key without an ssh_user, each line ended with `eol`. `proxy_path` is
// put in as given, so a path with a percent sign would have to be passed already doubled.
std::string block_text(std::string_view eol, std::string_view agent, std::string_view key_id,
                       std::string_view alias, std::string_view proxy_path) {
  std::string out;
  const auto line = [&](std::string_view text) {
    out += text;
    out += eol;
  };
  line("# >>> tessary agent " + std::string(agent) + " key " + std::string(key_id));
  line("Host " + std::string(alias));
  line("  IdentityFile ~/.ssh/tessary/" + std::string(alias));
  line("  IdentitiesOnly yes");
  line("  UserKnownHostsFile ~/.ssh/tessary/known_hosts");
  line("  StrictHostKeyChecking yes");
  line("  ProxyCommand \"" + std::string(proxy_path) + "\" ssh-proxy --agent " +
       std::string(agent) + " --key " + std::string(key_id));
  line("  ServerAliveInterval 30");
  line("  ServerAliveCountMax 4");
  line("# <<< tessary agent " + std::string(agent));
  return out;
}

TEST(ManagedConfigRender, EmptyFileGetsHeaderAndCrlfThroughout) {
  const std::string out = render_agent_ssh_block("", key_for("a1", "sshk_1", "tessary-a1"));
  // The first line ending closes the header and the second makes the empty line before the block.
  EXPECT_EQ(out, cat({kManagedConfigHeader, "\r\n\r\n",
                      block_text("\r\n", "a1", "sshk_1", "tessary-a1", "/opt/tessary/tessary")}));
}

TEST(ManagedConfigRender, KeepsLineFeedsAndOtherLines) {
  // Two empty lines at the end shrink to the one that separates the block. The text holds no
  // "\r\n", so the block takes plain line feeds.
  const std::string before = "# mine\nHost other\n  Port 22\n\n\n";
  const std::string out = render_agent_ssh_block(before, key_for("a1", "sshk_1", "tessary-a1"));
  EXPECT_EQ(out, cat({"# mine\nHost other\n  Port 22\n\n",
                      block_text("\n", "a1", "sshk_1", "tessary-a1", "/opt/tessary/tessary")}));
}

TEST(ManagedConfigRender, SameAgentTwiceLeavesOneBlockAtTheEnd) {
  std::string text = render_agent_ssh_block("", key_for("a1", "sshk_1", "tessary-a1"));
  text = render_agent_ssh_block(text, key_for("b2", "sshk_2", "tessary-b2"));
  // Same agent, new key id and a user: the old block is found by its agent alone, so sshk_1 must
  // not survive beside sshk_3.
  ValidatedKey again = key_for("a1", "sshk_3", "tessary-a1");
  again.ssh_user = "ubuntu";
  // Rewriting a1 removes its block from the front and appends it, so b2 comes first afterwards.
  // The empty line before the old a1 block and the one before b2 both stay, which gives the three
  // line endings in a row after the header.
  text = render_agent_ssh_block(text, again);

  const auto blocks = parse_managed_blocks(text);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], (ManagedBlock{"b2", "sshk_2", "tessary-b2", std::nullopt}));
  EXPECT_EQ(blocks[1], (ManagedBlock{"a1", "sshk_3", "tessary-a1", "ubuntu"}));
  // The User line stands directly between Host and IdentityFile.
  EXPECT_NE(text.find("Host tessary-a1\r\n  User ubuntu\r\n  IdentityFile"), std::string::npos);
  // The lines around a removed block stay as they were.
  EXPECT_TRUE(text.starts_with(cat({kManagedConfigHeader, "\r\n\r\n\r\n# >>> tessary agent b2"})));
}

// ssh expands percent tokens in ProxyCommand, so a literal percent sign in the path has to be
// written twice to reach the command as one.
TEST(ManagedConfigRender, PercentInTheProgramPathIsDoubled) {
  ValidatedKey key = key_for("a1", "sshk_1", "tessary-a1");
  key.executable = "/home/u/100%/tessary";
  // A lone line feed is not an empty text and holds no "\r\n", so the block ends its lines with
  // "\n", as the searched text expects.
  const std::string out = render_agent_ssh_block("\n", key);
  EXPECT_NE(
      out.find("  ProxyCommand \"/home/u/100%%/tessary\" ssh-proxy --agent a1 --key sshk_1\n"),
      std::string::npos);
}

TEST(ManagedConfigParse, ReadsOnlyCompleteBlocks) {
  const std::string text =
      "Host outside\n"
      "  User nobody\n"
      "   # >>> tessary agent\ta1  key sshk_1  \r\n"  // indented, tab between words
      "Host\ttessary-wrong\n"                         // not the host line
      "  Host   tessary-a1  \n"
      "  User first\n"
      "  User second\n"
      "# <<< tessary agent someone-else\n"  // closes whatever is open
      "# >>> tessary agent b2 sshk_2\n"     // no word "key"
      "Host tessary-b2\n"
      "# <<< tessary agent b2\n"
      "# >>> tessary agent c3 key sshk_3\n"
      "Host tessary-c3\n"
      "# >>> tessary agent d4 key sshk_4\n"  // drops the open c3 block
      "Host tessary-d4\n"
      "# <<< tessary agent d4\n"
      "# >>> tessary agent e5 key sshk_5\n"  // never closed
      "Host tessary-e5\n";
  // Five begin lines yield two blocks: b2 lacks the word "key", c3 is dropped when d4 begins, and
  // e5 has no end line. The lines before the first begin line belong to no block.
  const auto blocks = parse_managed_blocks(text);
  ASSERT_EQ(blocks.size(), 2u);
  // The Host line needs a space after the word, so the tab form is passed over, and the alias
  // loses its extra spaces. Of several User lines the last one counts.
  EXPECT_EQ(blocks[0], (ManagedBlock{"a1", "sshk_1", "tessary-a1", "second"}));
  EXPECT_EQ(blocks[1], (ManagedBlock{"d4", "sshk_4", "tessary-d4", std::nullopt}));
}

// Stricter than the parser, which takes the indented line and the tab that are refused here. Since
// trailing white space goes first, a bare marker has no space left to match and names no agent.
TEST(ManagedConfigParse, BlockAgentNeedsTheMarkerAtTheStart) {
  EXPECT_EQ(managed_block_agent("# >>> tessary agent a1 key sshk_1 \r\n"), "a1");
  EXPECT_EQ(managed_block_agent("# >>> tessary agent a1"), "a1");
  EXPECT_EQ(managed_block_agent("  # >>> tessary agent a1 key k"), std::nullopt);
  EXPECT_EQ(managed_block_agent("# >>> tessary agent"), std::nullopt);
  EXPECT_EQ(managed_block_agent("# >>> tessary agent\ta1"), std::nullopt);
}

TEST(ManagedConfigRemove, DropsUpToTheAgentsOwnEndLine) {
  const std::string text =
      "keep 1\n"
      "# >>> tessary agent A key sshk_a\n"
      "Host tessary-a\n"
      "# <<< tessary agent B\n"
      "inside A still\n"
      "# <<< tessary agent A   \n"
      "keep 2\n"
      "# >>> tessary agent A key sshk_b\n"
      "keep? no\n";
  // B's end line does not close A's block here, although parse_managed_blocks would let it. The
  // second block of A has no end line and no begin line after it, so it runs to the end of the
  // text.
  EXPECT_EQ(remove_managed_block(text, "A"), "keep 1\nkeep 2\n");
}

TEST(ManagedConfigRemove, AnOpenBlockEndsWhereTheNextBlockBegins) {
  const std::string other =
      "# >>> tessary agent B key sshk_b\nHost tessary-b\n# <<< tessary agent B\n";
  const std::string text = "# >>> tessary agent A key sshk_a\nHost tessary-a\n" + other;
  EXPECT_EQ(remove_managed_block(text, "A"), other);
  // Writing A's block again keeps B's, which the open block of A used to swallow.
  const ValidatedKey key{"A", "sshk_a", "tessary-a", "/opt/tessary", std::nullopt};
  // Rendering removes A's open block first, stops at B's begin line, and then appends a complete
  // block for A. Hence the order B, A.
  const auto blocks = parse_managed_blocks(render_agent_ssh_block(text, key));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].agent_id, "B");
  EXPECT_EQ(blocks[1].agent_id, "A");
}

TEST(ManagedConfigRemove, AnOpenBlockEndsAtAnyLineThatReadsAsABegin) {
  // Read as a block of the agent "\u00e9B" (no space after the marker), indented: not ours.
  const std::string other =
      "  # >>> tessary agent\u00e9B key sshk_b\nHost tessary-b\n# <<< tessary agent \u00e9B\n";
  // The begin line that stops an open block is recognised as the parser does it, indented and
  // without the space. With the stricter test of managed_block_agent, the removal would run on and
  // delete the other agent's lines.
  EXPECT_EQ(remove_managed_block("# >>> tessary agent A key sshk_a\n" + other, "A"), other);
}

TEST(ManagedConfigRemove, PassesOverAnIndentedBeginLine) {
  const std::string text =
      "  # >>> tessary agent A key sshk_a\nHost tessary-a\n# <<< tessary agent A\n";
  // The parser trims the line and finds the block, while removal needs the marker in the first
  // column and returns the text unchanged.
  EXPECT_EQ(parse_managed_blocks(text).size(), 1u);
  EXPECT_EQ(remove_managed_block(text, "A"), text);
}

TEST(ManagedConfigValid, NeedsAliasAndKeyId) {
  // The three refused blocks each differ from this one in a single field: an empty alias, a
  // capital letter in the alias, and a key id without the "sshk_" start.
  EXPECT_TRUE(is_valid_managed_block({"a", "sshk_1", "tessary-a", std::nullopt}));
  EXPECT_FALSE(is_valid_managed_block({"a", "sshk_1", "", std::nullopt}));
  EXPECT_FALSE(is_valid_managed_block({"a", "sshk_1", "tessary-A", std::nullopt}));
  EXPECT_FALSE(is_valid_managed_block({"a", "key1", "tessary-a", std::nullopt}));
}

TEST(KnownHosts, ReplacesTheAliasLinesOnly) {
  // The first entry carries spaces and a line feed around it, which must be trimmed so that it
  // still makes exactly one line.
  const std::vector<std::string> two = {"  ssh-ed25519 AAAA1 \n", "ssh-ed25519 AAAA2"};
  // The existing last line has no line ending. It gets one first, or the new entry would run into
  // the other host's key.
  std::string text = update_known_hosts("other.example ssh-ed25519 BBBB", "tessary-a", two);
  EXPECT_EQ(text,
            "other.example ssh-ed25519 BBBB\n"
            "tessary-a ssh-ed25519 AAAA1\n"
            "tessary-a ssh-ed25519 AAAA2\n");
  const std::vector<std::string> one = {"ssh-ed25519 AAAA3"};
  // Both earlier lines of the alias go, though only one key replaces them, so a host key that is
  // no longer listed does not stay accepted.
  text = update_known_hosts(text, "tessary-a", one);
  EXPECT_EQ(text, "other.example ssh-ed25519 BBBB\ntessary-a ssh-ed25519 AAAA3\n");
  EXPECT_EQ(update_known_hosts("x y\r\n", "tessary-a", one),
            "x y\r\ntessary-a ssh-ed25519 AAAA3\r\n");
  // The whole first word is compared: tessary-ab only begins with the alias and is kept.
  EXPECT_EQ(remove_known_hosts_lines("tessary-ab k\ntessary-a k\n", "tessary-a"), "tessary-ab k\n");
}

// The line feed that completes a last line ending in a carriage return makes the text "\r\n"
// text: its lines end so at once, not only from the second update on.
TEST(KnownHosts, ALastLineEndingInACarriageReturnTakesCrlfAtOnce) {
  const std::vector<std::string> keys = {"ssh-ed25519 AAAA"};
  const std::string once = update_known_hosts("other ssh-rsa AAAB\r", "tessary-a", keys);
  EXPECT_EQ(once, "other ssh-rsa AAAB\r\ntessary-a ssh-ed25519 AAAA\r\n");
  // A second update with the same keys returns the same bytes, so repeated set-up does not make
  // the file grow or change its line endings.
  EXPECT_EQ(update_known_hosts(once, "tessary-a", keys), once);
}

TEST(ConfigInclude, RecognisesTheIncludeInItsSpellings) {
  // Accepted are any case of the keyword, "=" as separator, quotes, backslashes, an absolute path,
  // and a path that is not the first on its line or stands inside a Host block.
  const std::string present[] = {
      "Include ~/.ssh/tessary/config",
      "include ~/.ssh/tessary/config",
      "INCLUDE=~/.ssh/tessary/config",
      "  Include \"~/.ssh/tessary/config\"  ",
      "Include C:\\Users\\me\\.ssh\\tessary\\config",
      "Host a\n  Include ~/.ssh/other /home/me/.ssh/tessary/config\n",
  };
  for (const auto& text : present) EXPECT_TRUE(has_managed_include(text)) << text;
  // Near misses: a comment, a longer keyword, a longer file name, and the folder without the file.
  const std::string absent[] = {
      "",
      "# Include ~/.ssh/tessary/config",
      "Includes ~/.ssh/tessary/config",
      "Include ~/.ssh/tessary/config2",
      "Include ~/.ssh/tessary",
  };
  for (const auto& text : absent) EXPECT_FALSE(has_managed_include(text)) << text;
}

TEST(ConfigInclude, PutsTheLineFirstInTheFilesLineEnding) {
  // The empty line after the Include only separates it from existing text, so an empty file gets
  // none. The Include has to come first because ssh applies one that follows a Host line only when
  // that host matches.
  EXPECT_EQ(with_managed_include(""), "Include ~/.ssh/tessary/config\n");
  EXPECT_EQ(with_managed_include("Host a\n"), "Include ~/.ssh/tessary/config\n\nHost a\n");
  EXPECT_EQ(with_managed_include("Host a\r\n"), "Include ~/.ssh/tessary/config\r\n\r\nHost a\r\n");
}

}  // namespace
}  // namespace tessary::agent_ssh
