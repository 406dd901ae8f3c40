/*
 * Runs the ssh-proxy mode from its command line to its exit and compares the exit code, the exact
 * standard error and the bytes on standard output. A session test starts a bridge with JSON
 * settings, seals a token holding the bridge's address, runs the mode against the bridge's port
 * and then reads the bridge's log to see what arrived. The bridge has to start first, because the
 * token stores its address. The remaining tests fail before a connection is made, over arguments,
 * the token, the machine id or the address.
 */
#include "agent_ssh/proxy/ssh_proxy.hpp"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_ssh/agent_ssh_test_support.hpp"
#include "agent_ssh/proxy/proxy_test_support.hpp"
#include "crypto/random.hpp"
#include "support/read_file.hpp"
#include "support/subprocess.hpp"
#include "token_store/sealed_blob.hpp"

namespace tessary::agent_ssh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using proxy_testing::Bridge;
using proxy_testing::ProxyFixture;

// load_proxy_secret gives none for every failure, so a missing, mismatched, malformed or foreign
// token ends in this one line. The closing newline is part of the comparison.
constexpr std::string_view kNotSetUp =
    "Tessary: this computer isn't set up for SSH to that agent any more. Set it up again in the "
    "agent's settings in Tessary.\n";
constexpr std::string_view kNotTessary =
    "Tessary: couldn't reach the agent's computer: the saved connection address is not a Tessary "
    "address\n";

class SshProxyTest : public ProxyFixture {};

// No token is written here, so arguments that slipped past the parser would end in code 2 instead
// of 64. In the first call --key is the last argument and has nothing after it.
TEST_F(SshProxyTest, ArgumentFailuresExit64) {
  const auto result = run({"--agent", "a1", "--key"});
  EXPECT_EQ(result.exit_code, 64);
  EXPECT_EQ(result.err, "Tessary ssh-proxy: --key needs a value\n");
  EXPECT_EQ(run({}).err, "Tessary ssh-proxy: usage: ssh-proxy --agent <agentId> --key <keyId>\n");
}

// The cases share sshk_1, and the token's file name depends on the key id alone, so a later case
// replaces the file of the one before it.
TEST_F(SshProxyTest, TokensThatDoNotFitExit2) {
  // Missing.
  auto result = run({"--agent", "a1", "--key", "sshk_1"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, kNotSetUp);
  // Another agent's, under the right key id.
  write_token("other", "sshk_1", "wss://api.tessary.app/x");
  // The file is found and opens, so only the comparison of the stored agent id with --agent can
  // refuse it.
  EXPECT_EQ(run({"--agent", "a1", "--key", "sshk_1"}).err, kNotSetUp);
  // A repeated member.
  seal_plaintext("sshk_1", R"({"agentId":"a1","keyId":"sshk_1","token":"t","token":"t",)"
                           R"("connectUrl":"wss://api.tessary.app/x"})");
  // proxy_secret_json can't write a member twice, so the plaintext is sealed directly. Both tokens
  // are equal: the repetition itself is refused, not a conflict between values.
  EXPECT_EQ(run({"--agent", "a1", "--key", "sshk_1"}).err, kNotSetUp);
  // Sealed on another machine.
  write_token("a1", "sshk_1", "wss://api.tessary.app/x", "another-machine");
  result = run({"--agent", "a1", "--key", "sshk_1"});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, kNotSetUp);
}

// The token is sealed before the id is blanked, so a good file is in place and only the key
// derivation can fail. That has its own message and code 1, because setting the agent up again
// (the advice of code 2) would not help.
TEST_F(SshProxyTest, ABlankMachineIdCannotUnlockTheToken) {
  write_token("a1", "sshk_1", "wss://api.tessary.app/x");
  for (const char* id : {"", " \n"}) {
    machine_id_ = id;
    const auto result = run({"--agent", "a1", "--key", "sshk_1"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Tessary: can't read this computer's id to unlock the SSH token.\n");
  }
}

// The three addresses break the rule in one way each: a scheme without TLS, a foreign host, and a
// scheme in capitals, which shows that the prefix is compared case by case.
TEST_F(SshProxyTest, AddressesOffTheServiceAreNeverContacted) {
  Bridge bridge = start_bridge({{"mode", "echo"}});
  const std::string port = std::to_string(bridge.port());
  for (const std::string& url :
       {"ws://api.tessary.app:" + port + "/x", "wss://elsewhere.example:" + port + "/x",
        "WSS://api.tessary.app:" + port + "/x"}) {
    write_token("a1", "sshk_1", url);
    const auto result = run({"--agent", "a1", "--key", "sshk_1"}, bridge.port());
    EXPECT_EQ(result.exit_code, 6) << url;
    EXPECT_EQ(result.err, kNotTessary) << url;
  }
  // The addresses carry the port of a bridge that is listening, and the check on its log comes
  // after all three runs.
  EXPECT_TRUE(bridge.log().empty());
}

// Covers both ways the service can end a session: an HTTP status instead of the upgrade, and a
// close code after it. The two share their messages and exit codes, so status 403 and close code
// 4403 both give 3.
TEST_F(SshProxyTest, RefusalsAndClosesBecomeMessagesAndCodes) {
  const std::string busy = "Tessary: the agent's computer isn't available right now";
  struct Case {
    json settings;
    // Without the newline that the mode adds; empty means that nothing at all is printed.
    std::string line;
    int code;
  };
  const std::string removed =
      "Tessary: this computer's SSH access was removed or has expired. Set it up again in the "
      "agent's settings in Tessary.";
  const std::string owner = "Tessary: only this agent's owner can connect to its computer.";
  const std::string unavailable = busy + ". Try again in a minute.";
  const std::string closed =
      "Tessary: The connection to the agent's computer was closed. Try again.";
  // A refused upgrade is reported as 4000 plus its HTTP status, so 500 shows as 4500, while a
  // close code such as 4002 shows as it is.
  const auto unexpected = [](int code) {
    return "Tessary: the connection to the agent's computer ended unexpectedly (code " +
           std::to_string(code) + "). Try again.";
  };
  // Reasons are matched without regard to case or outer spaces: "  OVERFLOW " selects the closed
  // message, and a blank reason falls back to the general one. Free text is cleaned before it
  // reaches the terminal: the colour sequence is dropped, and U+202E and the tab between the words
  // leave one space, giving "busy here". Code 1000 and a close without a code are normal ends,
  // silent with exit code 0.
  const Case cases[] = {
      {{{"mode", "refuse"}, {"status", 401}}, removed, 2},
      {{{"mode", "refuse"}, {"status", 403}}, owner, 3},
      {{{"mode", "refuse"}, {"status", 404}}, owner, 3},
      {{{"mode", "refuse"}, {"status", 409}}, unavailable, 4},
      {{{"mode", "refuse"}, {"status", 503}}, unavailable, 4},
      {{{"mode", "refuse"}, {"status", 500}}, unexpected(4500), 5},
      {{{"mode", "close"}, {"code", 4401}, {"reason", "Too MANY tries"}},
       "Tessary: too many failed attempts to connect. Wait a few minutes, then try again.",
       2},
      {{{"mode", "close"}, {"code", 4403}, {"reason", " revoked "}},
       "Tessary: This computer's SSH access was removed. Set it up again in the agent's settings "
       "in Tessary.",
       3},
      {{{"mode", "close"}, {"code", 4409}, {"reason", "  OVERFLOW "}}, closed, 4},
      {{{"mode", "close"}, {"code", 4409}, {"reason", "  "}}, unavailable, 4},
      {{{"mode", "close"}, {"code", 4409}, {"reason", "\x1b[31mbusy\xe2\x80\xae\there"}},
       busy + ": busy here",
       4},
      {{{"mode", "close"}, {"code", 4002}, {"reason", ""}}, unexpected(4002), 5},
      {{{"mode", "close"}, {"code", 1000}, {"reason", "bye"}}, "", 0},
      {{{"mode", "close"}, {"code", nullptr}}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    Bridge bridge = start_bridge(c.settings);
    write_token("a1", "sshk_1", bridge.url());
    const auto result = run({"--agent", "a1", "--key", "sshk_1"}, bridge.port());
    EXPECT_EQ(result.exit_code, c.code);
    EXPECT_EQ(result.err, c.line.empty() ? "" : c.line + "\n");
    const auto log = bridge.log();
    // The first log entry is the upgrade request, present even when it is refused. ASSERT stops
    // here because log[0] below needs an entry.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0]["authorization"], "Bearer " + std::string(proxy_testing::kToken));
    EXPECT_EQ(log[0]["protocol"], nullptr);
  }
}

TEST_F(SshProxyTest, PipesBinaryMessagesBothWays) {
  Bridge bridge = start_bridge({{"mode", "echo"}});
  write_token("a1", "sshk_1", bridge.url());
  // Random bytes would expose any step that treats the stream as text. At 32,768 bytes a read, 1
  // MiB needs at least 32 messages, so their order is tested too.
  std::string input(1 << 20, '\0');
  ASSERT_TRUE(crypto::random_bytes(
      crypto::MutableBytes(reinterpret_cast<std::uint8_t*>(input.data()), input.size())));
  const auto result = run_held({"--agent", "a1", "--key", "sshk_1"}, bridge.port(), input, 3);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // EXPECT_TRUE rather than EXPECT_EQ, which would print both buffers of a megabyte on failure.
  EXPECT_TRUE(result.out == input) << "output of " << result.out.size() << " bytes differs";
  std::size_t received = 0;
  for (const json& entry : bridge.log()) {
    // Entries such as the upgrade request carry no "binary" size.
    if (!entry.contains("binary")) continue;
    EXPECT_LE(entry["binary"].get<std::size_t>(), kProxyReadSize);
    received += entry["binary"].get<std::size_t>();
  }
  EXPECT_EQ(received, input.size());
}

TEST_F(SshProxyTest, WhatTheServiceSendsAfterTheEndOfInputStillReachesTheOutput) {
  Bridge bridge = start_bridge({{"mode", "echo"}});
  write_token("a1", "sshk_1", bridge.url());
  // More than three full reads (3 x 32,768 = 98,304), so at least four messages go out and their
  // echoes can still be under way when the input ends.
  std::string input(100'000, '\0');
  ASSERT_TRUE(crypto::random_bytes(
      crypto::MutableBytes(reinterpret_cast<std::uint8_t*>(input.data()), input.size())));
  // The input ends right after its last byte: the echo comes back while the close is under way.
  const auto result = run({"--agent", "a1", "--key", "sshk_1"}, bridge.port(), input);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.out == input) << "output of " << result.out.size() << " bytes differs";
}

// Tests both sides of the boundary: 1,048,576 bytes pass whole, and one byte more ends the session
// with code 6.
TEST_F(SshProxyTest, AMessageOverTheLimitIsReportedAsTooLarge) {
  const struct {
    std::size_t size;
    std::string err;
    int code;
  } cases[] = {
      {kProxyMessageLimit, "", 0},
      {kProxyMessageLimit + 1,
       "Tessary: couldn't reach the agent's computer: The WebSocket message exceeded the locally "
       "configured limit\n",
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Bridge bridge = start_bridge({{"mode", "send"}, {"size", c.size}});
    write_token("a1", "sshk_1", bridge.url());
    const auto result = run_held({"--agent", "a1", "--key", "sshk_1"}, bridge.port(), "", 2);
    EXPECT_EQ(result.exit_code, c.code);
    EXPECT_EQ(result.err, c.err);
    // No part of the oversized message may reach the output, where the SSH client would take it
    // for a piece of the stream.
    EXPECT_EQ(result.out.size(), c.code == 0 ? c.size : 0u);
  }
}

TEST_F(SshProxyTest, EndOfInputClosesAndDrainsAtMostTwoSeconds) {
  Bridge silent = start_bridge({{"mode", "silent"}});
  write_token("a1", "sshk_1", silent.url());
  const auto start = std::chrono::steady_clock::now();
  const auto result = run({"--agent", "a1", "--key", "sshk_1"}, silent.port(), "hello");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The drain waits its 2 s for an answer that never comes, and no longer (with room for a slow
  // machine).
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(8));
  const auto log = silent.log();
  // The upgrade request, the 5 bytes of "hello", then a close frame with no code and an empty
  // payload. Data read before the end of input has to go out ahead of the close.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], json({{"binary", 5}}));
  EXPECT_EQ(log[2], json({{"close", nullptr}, {"payloadSize", 0}}));

  // A close code that arrives during the drain still decides the outcome: 4403 gives 3 here, where
  // silence gave 0. The reason "no" is not "revoked", so the owner message is used.
  Bridge answering = start_bridge({{"mode", "answer-close"}, {"code", 4403}, {"reason", "no"}});
  write_token("a1", "sshk_1", answering.url());
  const auto answered = run({"--agent", "a1", "--key", "sshk_1"}, answering.port(), "hello");
  EXPECT_EQ(answered.exit_code, 3);
  EXPECT_EQ(answered.err, "Tessary: only this agent's owner can connect to its computer.\n");
}

}  // namespace
}  // namespace tessary::agent_ssh
