#include "agent_ssh/ssh_ids.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tessary::agent_ssh {
namespace {

struct IdCase {
  std::string text;
  bool valid;
};

TEST(AgentSshIds, AgentIdRule) {
  const IdCase cases[] = {
      {"a", true},
      {"Build_Agent.01", true},
      {"_x", true},
      {"-x", false},
      {".x", false},
      {"", false},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"a b", false},
      {"ag\xc3\xa9nt", false},
      {"a#b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_agent_id(c.text), c.valid) << c.text;
}

TEST(AgentSshIds, KeyIdRule) {
  const IdCase cases[] = {
      {"sshk_a", true},
      {"sshk_", false},
      {"sshk_" + std::string(64, 'Z'), true},
      {"sshk_" + std::string(65, 'Z'), false},
      {"sshk_a.b", false},
      {"sshk_A-b_9", true},
      {"SSHK_a", false},
      {"xsshk_a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_key_id(c.text), c.valid) << c.text;
}

TEST(AgentSshIds, HostAliasRule) {
  const IdCase cases[] = {
      {"tessary-abc", true},
      {"tessary-abc-dev", true},
      {"tessary-", false},
      {"tessary--dev", true},  // the slug is "-dev"
      {"tessary-Abc", false},
      {"tessary-a_b", false},
      {"tessary-" + std::string(64, 'a'), true},
      {"tessary-" + std::string(64, 'a') + "-dev", true},
      {"tessary-" + std::string(65, 'a'), false},
      {"other-abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_host_alias(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace tessary::agent_ssh
