// Every block the program releases while a check is armed is searched for the test's secrets:
// a block that still holds one was released without being wiped.

#include <gtest/gtest.h>

#include <array>
#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent_vault/vault_commands.hpp"
#include "agent_vault/vault_test_support.hpp"
#include "base/async/clock_sleep.hpp"
#include "support/released_memory_scan.hpp"

namespace {

using tessary::test::released_memory::g_armed;
using tessary::test::released_memory::g_unwiped;
using tessary::test::released_memory::t_exempt;

// One index stands for the same secret in kSecrets, g_secrets and g_unwiped.
constexpr std::size_t kMarkers = 3;
// Long enough to live on the heap in every string type.
constexpr std::array<std::string_view, kMarkers> kSecrets = {
    "tok-Q7xW3pLm9ZrT5vKc8NbY2hJd",  // the step-up token
    "pw-R4nE8sUq1XoA6gTz0MwC3yVb",   // the copied field
    "ot-H2kD9fLp5SjW7eQx4ZcN1uGa",   // another field of the item
};

}  // namespace

namespace tessary::agent_vault {
namespace {

using nlohmann::json;

// The service and app are new for each test, but the counters and the secrets searched for are
// global, so SetUp resets them before anything else.
class WipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tessary::test::released_memory::reset_counts();
    tessary::test::released_memory::g_secrets = {kSecrets[0], kSecrets[1], kSecrets[2], {}};
    service_ = gateway::testing::start_service();
    ASSERT_NE(service_, nullptr);
    service_->add_route(
        test::RouteMatch::when(
            [](const test::RequestRecord& r) { return r.path().ends_with("/reveal"); }),
        [this](const test::RequestRecord& r) {
          // The handler builds the secrets in ordinary strings and releases them unwiped. The
          // exemption keeps those blocks, which are not the program's, out of the counts.
          t_exempt = true;
          if (hang_) return test::Reply::never_answer();
          const json body = json::parse(r.body);
          // The item holds two secrets: pw, which the command is asked to copy, and other, which
          // is decrypted along with it and has to be wiped too.
          const std::string plaintext = R"({"other":")" + std::string(kSecrets[2]) + R"(","pw":")" +
                                        std::string(kSecrets[1]) + R"("})";
          // Sealed to the key and key id that the request brought, for the same org, agent and
          // item that reveal_copy_args names.
          const json sealed =
              testing::seal_reveal(body["recipientPublicKey"], plaintext, "org_1", "agent_1",
                                   "vit_abcdefgh", body["recipientKeyId"].get<std::string>());
          return test::Reply::text(200, json{{"sealed", sealed}}.dump(), "application/json");
        });
    gateway::ClientInjection injection{
        gateway::testing::injections_for(service_->ca_pem(), {service_->port()}), {}};
    app_ = std::make_unique<testing::VaultApp>(std::move(injection), testing::test_signer_tables());
    // Gives the gateway its auth and API origins on the fake service's port, so it runs before the
    // vault commands.
    const json init = {{"authUrl", gateway::testing::origin(config::kAuthHost, service_->port())},
                       {"apiUrl", gateway::testing::origin(config::kApiHost, service_->port())}};
    ASSERT_EQ(app_->call("gateway_init", init), shell::testing::ok("null"));
  }
  // Runs even when an ASSERT leaves the test early, so the check does not stay armed into the next
  // test.
  void TearDown() override { g_armed = false; }

  std::string reveal_copy_args() {
    // Call this with the check disarmed: the JSON built here holds the token in ordinary strings.
    // Each call prepares a reveal of its own and uses the prepId from that answer.
    const auto prepared = app_->call("agent_vault_reveal_prepare",
                                     {{"agentId", "agent_1"}, {"itemId", "vit_abcdefgh"}});
    const std::string prep_id = json::parse(prepared.json_text)["prepId"];
    return json{{"orgId", "org_1"},           {"agentId", "agent_1"}, {"itemId", "vit_abcdefgh"},
                {"stepUpToken", kSecrets[0]}, {"prepId", prep_id},    {"field", "pw"}}
        .dump();
  }

  // Meant for after disarming, since a failure message prints the secret itself into memory.
  void expect_all_wiped() {
    for (std::size_t i = 0; i < kMarkers; ++i) {
      EXPECT_EQ(g_unwiped[i].load(), 0) << kSecrets[i] << " was released unwiped";
    }
  }

  // Set before the request is sent; the route handler then leaves that request unanswered.
  std::atomic<bool> hang_{false};
  std::unique_ptr<test::FakeService> service_;
  // Declared after service_ so that the app is destroyed while the service still exists.
  std::unique_ptr<testing::VaultApp> app_;
};

TEST_F(WipeTest, ACopiedRevealLeavesNoSecretInReleasedMemory) {
  // The check sees its own probe: a string released unwiped is counted.
  g_armed = true;
  { std::string probe(kSecrets[1]); }
  g_armed = false;
  // exchange reads the count and sets it back to 0, so the probe is not taken for a leak at the
  // end.
  ASSERT_EQ(g_unwiped[1].exchange(0), 1);

  // Built before arming and alive until after disarming, so this plain copy of the token is not
  // released under the check.
  const std::string args = reveal_copy_args();
  g_armed = true;
  auto answer = app_->call_later("agent_vault_reveal_copy", args);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto reply = answer.get();
  // Done while still armed, so the clipboard's copies are checked as well.
  app_->clock().advance(std::chrono::seconds(60));  // the clipboard clear
  // The clear runs as a task of the runtime, so the test polls for it.
  ASSERT_TRUE(testing::eventually([&] { return !app_->clipboard().text(); }));
  g_armed = false;
  EXPECT_EQ(reply, shell::testing::ok("null"));
  expect_all_wiped();
}

TEST_F(WipeTest, ACommandCancelledMidRequestLeavesNoSecretInReleasedMemory) {
  hang_ = true;
  const std::string prep_id = json::parse(reveal_copy_args())["prepId"];
  // A named variable, because the coroutine reads `this` and prep_id from the lambda object, which
  // has to outlive it. The command is called directly, not through the page, so that the race can
  // cancel it.
  auto race = [this, prep_id]() -> boost::asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto command =
        agent_vault_reveal_copy("org_1", "agent_1", "vit_abcdefgh", SecretString(kSecrets[0]),
                                prep_id, "pw", app_->gateway(), app_->vault_ref());
    // Uses the system clock, because nothing moves the app's manual clock during the race.
    auto deadline = async::sleep_for(async::system_clock(), std::chrono::milliseconds(300));
    // The operator resumes when one side finishes and cancels the other. Index 1 is the deadline,
    // so the command was the one cancelled.
    auto first = co_await (std::move(command) || std::move(deadline));
    co_return first.index() == 1;
  };
  g_armed = true;
  const bool cancelled = app_->runtime().block_on(race());
  g_armed = false;
  EXPECT_TRUE(cancelled);
  // Shows that the command had reached the service and was cancelled while waiting, not before it
  // sent anything.
  EXPECT_EQ(service_->requests().size(), 1u);
  expect_all_wiped();
}

}  // namespace
}  // namespace tessary::agent_vault
