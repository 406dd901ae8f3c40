/*
 * Checks how an identity is read from a bearer token and what follows when it changes. The first
 * test feeds tokens straight to the claims reader. The fixture tests count hook calls, first
 * through gateway_auth_changed and then through the gateway_set_auth command. The last test uses
 * computer use's own hook instead of counters and looks at the approvals, the overlay session and
 * the directory on disk.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/async/test_support.hpp"
#include "base/text/base64.hpp"
#include "computer/computer_app.hpp"
#include "gateway/gateway_test_support.hpp"
#include "gateway/identity_change.hpp"
#include "gateway/token_identity.hpp"

namespace tessary::gateway {
namespace {

using namespace std::chrono_literals;
using shell::testing::ok;
using testing::GatewayApp;

// Wraps the encoded claims in a fixed first and last part, so two tokens from here differ only in
// their claims.
std::string token_with(std::string_view claims) {
  return "eyJhbGciOiJub25lIn0." + text::base64url_encode(claims) + ".c2ln";
}

const std::string kAlice = token_with(R"({"sub":"alice","org_id":"org-1","exp":1})");
// Differs from kAlice in exp alone: another string with the same identity, as after a token
// refresh.
const std::string kAliceRefreshed = token_with(R"({"sub":"alice","org_id":"org-1","exp":2})");
const std::string kAliceOtherOrg = token_with(R"({"sub":"alice","org_id":"org-2"})");
const std::string kBob = token_with(R"({"sub":"bob","org_id":"org-1"})");

TEST(TokenIdentityClaims, ReadsSubAndOrgIdOfTheMiddlePart) {
  EXPECT_EQ(token_identity_claims(kAlice), (TokenIdentity{"alice", "org-1"}));
  // "=" padding at the end of the middle part reads like the unpadded form.
  const std::string payload = R"({"sub":"ab","org_id":"o"})";  // 25 bytes: two padding symbols
  const std::string padded = "h." + text::base64_encode(payload) + ".s";
  // Guards the example itself: with a payload length divisible by three there would be no padding,
  // and the next check would prove nothing about it.
  ASSERT_TRUE(padded.find("==.") != std::string::npos);
  EXPECT_EQ(token_identity_claims(padded), (TokenIdentity{"ab", "o"}));
  // Empty outer parts are accepted; what counts is that both dots are there and that the middle
  // part can be read.
  EXPECT_EQ(token_identity_claims("." + text::base64url_encode(payload) + "."),
            (TokenIdentity{"ab", "o"}));

  // These inputs break the conditions for an identity: exactly three parts, a middle part that
  // decodes from base64url to a JSON object, and usable strings for both sub and org_id.
  const std::string no_identity[] = {
      "",
      "opaque-token",
      "a." + text::base64url_encode(payload),
      "a." + text::base64url_encode(payload) + ".s.extra",
      "a.e30!.s",                                       // not base64url
      "a." + text::base64_encode("\xfb\xff{}") + ".s",  // standard alphabet symbols
      "a." + text::base64url_encode(R"([{"sub":"a","org_id":"o"}])") + ".s",
      "a." + text::base64url_encode(R"({"sub":"a","org_id":""})") + ".s",
      "a." + text::base64url_encode(R"({"sub":"a"})") + ".s",
      "a." + text::base64url_encode(R"({"sub":1,"org_id":"o"})") + ".s",
      "a." + text::base64url_encode("not json") + ".s",
  };
  for (const auto& token : no_identity)
    EXPECT_EQ(token_identity_claims(token), std::nullopt) << token;
}

class IdentityChangeTest : public ::testing::Test {
 protected:
  // The hooks capture the fixture. Each test keeps its gateway as a local, so the gateway is
  // destroyed before the counters that the hooks increment.
  void register_hooks(GatewayApp& gateway, bool computer_use) {
    if (computer_use) {
      gateway.state().identity_hooks().set_reset_computer_use(
          [this](const shell::App&) { ++resets_; });
    }
    gateway.state().identity_hooks().set_restart_local_mcp(
        [this](const shell::App&) { ++restarts_; });
  }
  // Waits for the restarts started so far, which run as tasks of their own.
  void expect_counts(int resets, int restarts) {
    EXPECT_TRUE(async::testing::eventually([&] { return restarts_.load() == restarts; }, 5s))
        << "restarts: " << restarts_.load() << ", expected " << restarts;
    // The reset runs inside gateway_auth_changed before the restart is posted, so once the
    // expected restarts have arrived their resets have been counted too.
    EXPECT_EQ(resets_.load(), resets);
  }

  // Atomic because the restart hook runs on the gateway's executor while the test thread polls the
  // count.
  std::atomic<int> resets_{0};
  std::atomic<int> restarts_{0};
};

TEST_F(IdentityChangeTest, ResetsAndRestartsOnlyWhenThePersonOrOrganisationChanges) {
  GatewayApp gateway({});
  register_hooks(gateway, true);
  const std::optional<std::string> none;
  const std::optional<std::string> garbage = "not-a-token";
  // A token without readable claims counts as no identity. Going from one such token to another,
  // or to none, is therefore no change, while going from garbage to kAlice is one.
  struct Step {
    std::optional<std::string> previous;
    std::optional<std::string> next;
    bool changed;
  } steps[] = {
      {none, none, false},
      {kAlice, kAlice, false},
      {kAlice, kAliceRefreshed, false},
      {garbage, "other-garbage", false},
      {garbage, none, false},
      {none, kAlice, true},
      {kAlice, none, true},
      {kAlice, kBob, true},
      {kAlice, kAliceOtherOrg, true},
      {garbage, kAlice, true},
  };
  // The counters are never set back, so the expected total stays 0 through the first five steps
  // and climbs to 5 over the last five.
  int changes = 0;
  for (const auto& step : steps) {
    gateway_auth_changed(gateway.app(), step.previous, step.next);
    if (step.changed) ++changes;
    expect_counts(changes, changes);
  }
}

// Only the restart hook is registered here: a missing reset must not keep the restart from
// running.
TEST_F(IdentityChangeTest, WithoutComputerUseTheRestartStillRuns) {
  GatewayApp gateway({});
  register_hooks(gateway, false);
  gateway_auth_changed(gateway.app(), std::nullopt, kAlice);
  expect_counts(0, 1);
}

TEST_F(IdentityChangeTest, WithoutHooksAChangeIsHarmless) {
  GatewayApp gateway({});
  ASSERT_EQ(gateway.call("gateway_set_auth", R"({"token":")" + kAlice + "\"}"), ok("null"));
  // Leaving the token argument out clears the stored token, just as the explicit null in the next
  // test does.
  ASSERT_EQ(gateway.call("gateway_set_auth", "{}"), ok("null"));
  EXPECT_FALSE(gateway.state().token->try_read().value()->has_value());
}

TEST_F(IdentityChangeTest, SetAuthReportsEachReplacementWithItsOwnPair) {
  GatewayApp gateway({});
  register_hooks(gateway, true);
  auto set = [&](const std::optional<std::string>& token) {
    const std::string args = token ? R"({"token":")" + *token + "\"}" : R"({"token":null})";
    EXPECT_EQ(gateway.call("gateway_set_auth", args), ok("null"));
  };
  set(kAlice);  // none -> A
  expect_counts(1, 1);
  set(kAlice);  // the same token
  set(kAliceRefreshed);
  expect_counts(1, 1);
  set(kBob);    // A -> B
  set(kAlice);  // and back: a second change
  // Two replacements in a row add two to each count, 1 + 2 = 3. Each command reports its own
  // previous token, so going to kBob and back is not merged into no change.
  expect_counts(3, 3);
  set(std::nullopt);  // A -> none
  expect_counts(4, 4);
  auto slot = gateway.state().token->try_read();
  ASSERT_TRUE(slot.has_value());
  EXPECT_FALSE((*slot)->has_value());
}

// The real reaction of computer use: a sign-in resets its approvals and deletes the helper home.
TEST(IdentityChangeComputerUse, ASignInResetsApprovalsAndClearsTheHelperHome) {
  // mkdtemp overwrites the trailing X characters in place, so the pattern has to be a writable
  // string.
  std::string pattern = (std::filesystem::temp_directory_path() / "tessary-id-XXXXXX").string();
  const std::filesystem::path data = ::mkdtemp(pattern.data());
  const std::filesystem::path home = data / "computer-use";
  std::filesystem::create_directories(home / "sessions" / "s1");
  computer::ComputerEnvironment environment;
  environment.data_dir = [data] { return std::optional<std::filesystem::path>(data); };
  auto computer = std::make_shared<computer::ComputerState>(std::move(environment));
  // The state starts with a pending ask, an active session and a directory on disk, so that the
  // checks after the sign-in can see each of them being cleared.
  computer->asks.lock()->push_back({"p", "a", {"i", "n", "p", false}, {}});
  {
    const auto session = computer->overlay_session.lock();
    session->phase = computer::OverlayPhase::kActive;
    session->session_id = "s1";
  }

  GatewayApp gateway({}, testing::kGatewayCommands,
                     [&](shell::Builder& builder) { builder.manage(computer); });
  // Registered before the first token is set, because a hook added later would miss that change.
  computer::computer_identity_hook_register(gateway.state());
  ASSERT_EQ(gateway.call("gateway_set_auth", R"({"token":")" + kAlice + "\"}"), ok("null"));
  EXPECT_EQ(computer->reset_epoch.load(), 1u);
  EXPECT_EQ(computer->policy_signal.value(), 1u);
  EXPECT_TRUE(computer->asks.lock()->empty());
  EXPECT_EQ(computer->overlay_session.lock()->phase, computer::OverlayPhase::kNotStarted);
  EXPECT_FALSE(std::filesystem::exists(home));

  ASSERT_EQ(gateway.call("gateway_set_auth", R"({"token":")" + kAliceRefreshed + "\"}"),
            ok("null"));
  // The refreshed token has the same sub and org_id, so no second reset moves the epoch.
  EXPECT_EQ(computer->reset_epoch.load(), 1u);
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace tessary::gateway
