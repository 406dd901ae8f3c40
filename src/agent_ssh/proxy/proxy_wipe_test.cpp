// The proxy token leaves no copy in released memory: not when it is sealed or unsealed, and not
// when the proxy sends it in the WebSocket upgrade.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent_ssh/proxy/proxy_test_support.hpp"
#include "agent_ssh/proxy/ssh_proxy.hpp"
#include "base/async/runtime.hpp"
#include "support/released_memory_scan.hpp"

namespace tessary::agent_ssh {
namespace {

namespace released = tessary::test::released_memory;
using proxy_testing::Bridge;
using proxy_testing::kToken;

class ProxyTokenWipeTest : public proxy_testing::ProxyFixture {
 protected:
  void SetUp() override {
    ProxyFixture::SetUp();
    released::reset_counts();
    released::g_secrets = {kToken, {}, {}, {}};
  }
  void TearDown() override { released::g_armed = false; }
  static int unwiped() { return released::g_unwiped[0].load(); }
};

TEST_F(ProxyTokenWipeTest, SealingAndOpeningTheTokenLeaveNoCopy) {
  const auto source = platform::FixedMachineIdSource::value(std::string(proxy_testing::kMachineId));
  const auto key = proxy_token_key(source);
  ASSERT_TRUE(key);
  platform::RecordingOwnerAccess owner;
  {
    // A long address makes the record outgrow any first guess at its size.
    const ProxySecret secret{"a1", "sshk_1", SecretString(kToken),
                             "wss://api.tessary.app/" + std::string(300, 'x')};
    released::g_armed = true;
    ASSERT_TRUE(write_proxy_secret(home(), secret, *key, owner));
    const auto opened = load_proxy_secret(home(), {"a1", "sshk_1"}, *key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->token.view(), kToken);
  }
  released::g_armed = false;
  EXPECT_EQ(unwiped(), 0) << "the token was released unwiped";
}

TEST_F(ProxyTokenWipeTest, TheUpgradeLeavesNoCopy) {
  Bridge bridge = start_bridge({{"mode", "echo"}});
  net::websocket::ClientInjections injections;
  injections.ca_pem = pki_.ca_cert_pem;
  injections.connect_to.push_back(
      {std::string(proxy_testing::kServiceHost), bridge.port(), "127.0.0.1", bridge.port()});
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ::close(input[1]);  // input ends at once: the session closes and ends
  const int output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(output, 0);
  // The scan sees a plain copy of the header value.
  released::g_armed = true;
  { const std::string probe = "Bearer " + std::string(kToken); }
  released::g_armed = false;
  ASSERT_EQ(released::g_unwiped[0].exchange(0), 1);

  released::g_armed = true;
  {
    async::Runtime runtime(2, 1);
    const ProxyOutcome outcome = runtime.block_on(
        ssh_proxy_session(input[0], output, bridge.url(), SecretString(kToken), injections));
    EXPECT_EQ(outcome.kind, ProxyOutcome::Kind::kCleanEnd);
  }
  released::g_armed = false;
  ::close(input[0]);
  ::close(output);
  EXPECT_EQ(unwiped(), 0) << "the token was released unwiped";
  const auto log = bridge.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["authorization"], "Bearer " + std::string(kToken));
}

}  // namespace
}  // namespace tessary::agent_ssh
