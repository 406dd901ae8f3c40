// libFuzzer target: the first byte chooses an agent's key (agent, key id, alias, user); the rest,
// made valid UTF-8, is a hand-edited managed SSH configuration and known_hosts file. Writing the
// agent's block keeps every other agent's block and, when the text holds no block of the agent,
// every byte of the text before it; the block reads back as written, and writing it again
// changes nothing. Setting the block's user changes only that line and is then done. Updating
// known_hosts keeps every line of other hosts in order, appends the agent's lines once, and
// updating again changes nothing; the Include line is found once put first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_ssh/managed_config.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "support/fuzz_check.hpp"

namespace {

using namespace tessary;
using agent_ssh::ManagedBlock;

std::string_view without_trailing_white_space(std::string_view text) {
  std::size_t keep = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!text::is_white_space(text::utf8_decode_at(text, pos))) keep = pos;
  }
  return text.substr(0, keep);
}

std::vector<ManagedBlock> blocks_of_others(std::string_view text, std::string_view agent_id) {
  std::vector<ManagedBlock> others;
  for (ManagedBlock& block : agent_ssh::parse_managed_blocks(text)) {
    if (block.agent_id != agent_id) others.push_back(std::move(block));
  }
  return others;
}

bool holds_in_order(const std::vector<ManagedBlock>& all, const std::vector<ManagedBlock>& some) {
  std::size_t at = 0;
  for (const ManagedBlock& block : all) {
    if (at < some.size() && block == some[at]) ++at;
  }
  return at == some.size();
}

bool has_begin_line_of(std::string_view text, std::string_view agent_id) {
  for (const std::string_view line : test::fuzz_lines(text)) {
    if (agent_ssh::managed_block_agent(line) == agent_id) return true;
  }
  return false;
}

void check_config(std::string_view text, const agent_ssh::ValidatedKey& key) {
  const std::string rendered = agent_ssh::render_agent_ssh_block(text, key);
  const auto blocks = agent_ssh::parse_managed_blocks(rendered);
  const ManagedBlock want{key.agent_id, key.key_id, key.host_alias, key.ssh_user};
  if (blocks.empty() || blocks.back() != want) test::fuzz_fail("the block reads otherwise", text);
  if (agent_ssh::render_agent_ssh_block(rendered, key) != rendered) {
    test::fuzz_fail("writing the block again changed the text", text);
  }
  if (!holds_in_order(blocks, blocks_of_others(text, key.agent_id))) {
    test::fuzz_fail("writing the block lost another agent's block", text);
  }
  if (!has_begin_line_of(text, key.agent_id) &&
      !rendered.starts_with(without_trailing_white_space(text))) {
    test::fuzz_fail("writing the block changed the hand-edited text", text);
  }
  const std::string removed = agent_ssh::remove_managed_block(rendered, key.agent_id);
  if (has_begin_line_of(removed, key.agent_id)) test::fuzz_fail("a removed block stayed", text);

  // The user goes into the agent's first block: only when the rendered one is its only one.
  std::size_t ours = 0;
  for (const ManagedBlock& block : blocks) ours += block.agent_id == key.agent_id ? 1 : 0;
  if (ours != 1) return;
  const std::string user = key.ssh_user == "deploy" ? "git" : "deploy";
  const auto with_user = agent_ssh::with_block_user(rendered, key.agent_id, key.key_id, user);
  if (!with_user) test::fuzz_fail("a new user was not set", text);
  const auto after = agent_ssh::parse_managed_blocks(*with_user);
  if (after.empty() || after.back().ssh_user != user)
    test::fuzz_fail("the user reads otherwise", text);
  if (agent_ssh::with_block_user(*with_user, key.agent_id, key.key_id, user)) {
    test::fuzz_fail("setting the same user again changed the text", text);
  }
  if (blocks_of_others(*with_user, key.agent_id) != blocks_of_others(rendered, key.agent_id) ||
      agent_ssh::remove_managed_block(*with_user, key.agent_id) != removed) {
    test::fuzz_fail("setting the user changed what is not the agent's block", text);
  }
}

void check_known_hosts(std::string_view text, std::string_view alias) {
  const std::array<std::string, 2> keys = {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA",
                                           " ecdsa-sha2-nistp256 AAAAE2 \t"};
  const std::string updated = agent_ssh::update_known_hosts(text, alias, keys);
  const std::string kept = agent_ssh::remove_known_hosts_lines(text, alias);
  if (!updated.starts_with(kept)) test::fuzz_fail("known_hosts lost or moved a line", text);
  std::string_view added = std::string_view(updated).substr(kept.size());
  if (!kept.empty() && !kept.ends_with('\n')) {
    if (!added.starts_with('\n') && !added.starts_with("\r\n")) {
      test::fuzz_fail("known_hosts joined a line to ours", text);
    }
    added.remove_prefix(added.starts_with('\n') ? 1 : 2);
  }
  const auto lines = test::fuzz_lines(added);
  if (lines.size() != keys.size()) test::fuzz_fail("known_hosts has other lines of ours", text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string want = std::string(alias) + " " + std::string(text::trim_white_space(keys[i]));
    if (std::string_view(lines[i]).substr(0, lines[i].find_first_of("\r\n")) != want) {
      test::fuzz_fail("a known_hosts line of ours reads otherwise", text);
    }
  }
  if (agent_ssh::update_known_hosts(updated, alias, keys) != updated) {
    test::fuzz_fail("updating known_hosts again changed it", text);
  }
  if (agent_ssh::remove_known_hosts_lines(updated, alias) != kept &&
      agent_ssh::remove_known_hosts_lines(updated, alias) != kept + "\n" &&
      agent_ssh::remove_known_hosts_lines(updated, alias) != kept + "\r\n") {
    test::fuzz_fail("removing our known_hosts lines changed others", text);
  }
}

void check_include(std::string_view text) {
  const std::string with = agent_ssh::with_managed_include(text);
  if (!agent_ssh::has_managed_include(with)) test::fuzz_fail("the Include line is not found", text);
  if (!with.ends_with(text)) test::fuzz_fail("the Include line changed the configuration", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  static const std::array<std::string_view, 3> kAgents = {"a1", "agent.two", "B-3"};
  static const std::array<std::string_view, 2> kKeys = {"sshk_1", "sshk_x-Y"};
  static const std::array<std::string_view, 2> kAliases = {"tessary-a1", "tessary-work-dev"};
  const std::uint8_t pick = bytes[0];
  agent_ssh::ValidatedKey key;
  key.agent_id = kAgents[pick % 3];
  key.key_id = kKeys[(pick >> 2) & 1];
  key.host_alias = kAliases[(pick >> 3) & 1];
  key.executable = "/opt/Tessary 100%/tessary";
  if ((pick & 0x10) != 0) key.ssh_user = (pick & 0x20) != 0 ? "deploy" : "git";
  const std::string text =
      text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes + 1), size - 1));
  return test::fuzz_run([&] {
    check_config(text, key);
    check_known_hosts(text, key.host_alias);
    check_include(text);
  });
}
