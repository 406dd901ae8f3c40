/*
 * Checks the reading and validation of key replies on literal JSON and hand-built keys, with no
 * files or network, and then the conversion and JSON form of SshCommandError. The table of bad
 * keys starts each case from good_key and changes one field, so a refusal points to that field.
 * When a new rule is added to validate_created_key, good_key must still satisfy it, or those cases
 * would pass for the wrong reason.
 */
#include "agent_ssh/created_key.hpp"

#include <gtest/gtest.h>

#include "agent_ssh/ssh_keypair.hpp"
#include "base/json/reader.hpp"
#include "base/text/base64.hpp"

namespace tessary::agent_ssh {
namespace {

// The validator looks at the layout and not at the key bytes, so 32 repeated bytes are enough: 4 +
// 11 + 4 + 32 gives the required 51.
std::string host_key() {
  return "ssh-ed25519 " + text::base64_encode(ssh_ed25519_public_blob(std::string(32, '\x07')));
}

CreatedKey good_key() {
  CreatedKey key;
  key.key_id = "sshk_abc";
  key.ssh_user = "ubuntu";
  key.host_keys = {host_key()};
  key.proxy_token = SecretString("tok");
  key.connect_url = "wss://api.tessary.app/v2/agents/a/computer/ssh/connect";
  return key;
}

TEST(CreatedKey, ReadsTheReplyByName) {
  // One reply covers the "data" wrapper, a null user and an unknown member. The host key "k" is
  // accepted because reading checks types only.
  const auto value = parse_server_reply(
      R"({"data":{"keyId":"sshk_1","sshUser":null,"hostKeys":["k"],"proxyToken":"t",)"
      R"("connectUrl":"wss://x","extra":1}})");
  ASSERT_TRUE(value);
  const auto key = read_created_key(*value);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key_id, "sshk_1");
  EXPECT_EQ(key->ssh_user, std::nullopt);
  EXPECT_EQ(key->host_keys, std::vector<std::string>{"k"});
  EXPECT_EQ(key->proxy_token.view(), "t");

  const char* unreadable[] = {
      R"({"keyId":"sshk_1","hostKeys":[],"connectUrl":"wss://x"})",  // no proxyToken
      R"({"keyId":"sshk_1","hostKeys":"k","proxyToken":"t","connectUrl":"wss://x"})",
      R"({"keyId":1,"hostKeys":[],"proxyToken":"t","connectUrl":"wss://x"})",
      R"({"keyId":"k","sshUser":5,"hostKeys":[],"proxyToken":"t","connectUrl":"wss://x"})",
      R"([1])",
  };
  // These bodies are well-formed JSON, so parsing must succeed and the refusal must come from
  // read_created_key.
  for (const char* body : unreadable) {
    const auto parsed = parse_server_reply(body);
    ASSERT_TRUE(parsed) << body;
    EXPECT_EQ(read_created_key(*parsed), std::nullopt) << body;
  }
  const auto broken = parse_server_reply("{");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), SshCommandError::local("The server's answer could not be read."));
}

TEST(CreatedKey, HostAliasFromTheAgentId) {
  // Capitals become small, '_' becomes '-' and the '.' is dropped without a replacement, which
  // joins "agent" and "01".
  EXPECT_EQ(host_alias_for("Build_Agent.01", false), "tessary-build-agent01");
  EXPECT_EQ(host_alias_for("Build_Agent.01", true), "tessary-build-agent01-dev");
  // The slug is "--a--" before the dashes are stripped from both ends.
  EXPECT_EQ(host_alias_for("__a__", false), "tessary-a");
  EXPECT_EQ(host_alias_for("___", false), "tessary-");
  EXPECT_EQ(host_alias_for(std::string(70, 'a'), false), "tessary-" + std::string(64, 'a'));
}

TEST(CreatedKey, Validation) {
  const auto ok = validate_created_key("Build_Agent.01", good_key(), false, "/opt/t");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->host_alias, "tessary-build-agent01");
  EXPECT_EQ(ok->executable, "/opt/t");
  EXPECT_EQ(ok->ssh_user, "ubuntu");

  // The key itself is good here; only the agent id, which leaves an empty slug, can cause the
  // refusal.
  EXPECT_FALSE(validate_created_key("___", good_key(), false, "/opt/t"));
  struct Case {
    const char* what;
    // Lambdas without captures convert to plain function pointers, so the table needs no
    // std::function.
    void (*change)(CreatedKey&);
  };
  // The replace calls depend on fixed positions: offset 4 with length 7 is the "ed25519" after
  // "ssh-", and the first 3 characters of the address are "wss".
  const Case cases[] = {
      {"host key with a comment", [](CreatedKey& k) { k.host_keys[0] += " root@box"; }},
      {"host key with a trailing space", [](CreatedKey& k) { k.host_keys[0] += " "; }},
      {"no host keys", [](CreatedKey& k) { k.host_keys.clear(); }},
      {"another key type", [](CreatedKey& k) { k.host_keys[0].replace(4, 7, "ed25518"); }},
      {"short blob", [](CreatedKey& k) { k.host_keys[0] = "ssh-ed25519 AAAAC3Nz"; }},
      {"ws address", [](CreatedKey& k) { k.connect_url.replace(0, 3, "ws"); }},
      {"foreign host", [](CreatedKey& k) { k.connect_url = "wss://example.com/x"; }},
      {"bad key id", [](CreatedKey& k) { k.key_id = "sshk_a.b"; }},
      {"bad user", [](CreatedKey& k) { k.ssh_user = "-root"; }},
  };
  for (const auto& c : cases) {
    CreatedKey key = good_key();
    c.change(key);
    EXPECT_FALSE(validate_created_key("agent", key, false, "/opt/t")) << c.what;
  }
}

TEST(CreatedKey, ConnectUrl) {
  EXPECT_TRUE(check_connect_url("wss://api.tessary.app/x"));
  EXPECT_FALSE(check_connect_url("ws://api.tessary.app/x"));
  EXPECT_FALSE(check_connect_url("https://api.tessary.app/x"));
  EXPECT_FALSE(check_connect_url("wss://evil.example/x"));
  EXPECT_FALSE(check_connect_url("not a url"));
}

TEST(SshCommandErrors, KindFirst) {
  // The comparison is with the exact text, so the order of the members matters as well as their
  // values.
  EXPECT_EQ(ssh_command_error_serialize(SshCommandError::local("Not a valid agent.")),
            R"({"kind":"local","message":"Not a valid agent."})");
  const auto http = ssh_error_from_gateway(gateway::GatewayError::http(404, "gone"));
  EXPECT_EQ(ssh_command_error_serialize(http), R"({"kind":"http","status":404,"body":"gone"})");
  const auto network = ssh_error_from_gateway(gateway::GatewayError::network("refused"));
  // The message is compared with the gateway's own display text, so a change of wording there does
  // not break this test.
  EXPECT_EQ(network.kind, SshCommandError::Kind::kNetwork);
  EXPECT_EQ(network.message,
            gateway::gateway_error_display(gateway::GatewayError::network("refused")));
}

}  // namespace
}  // namespace tessary::agent_ssh
