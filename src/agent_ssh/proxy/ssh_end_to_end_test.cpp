// OpenSSH through the whole chain: set-up through the commands against the fake service, then
// ssh and scp as a throw-away user whose home holds the managed files, over the ssh-proxy mode,
// the Node WebSocket bridge and a local sshd.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_ssh/proxy/proxy_test_support.hpp"
#include "agent_ssh/ssh_commands.hpp"
#include "crypto/random.hpp"
#include "gateway/gateway_test_support.hpp"

namespace tessary::agent_ssh {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string_view kWindow[] = {"main"};
const shell::Grant kGrant[] = {{shell::ExecutionContext::kLocal, kWindow, {}}};
const shell::AclEntry kAcl[] = {{"agent_ssh_setup", kGrant}, {"gateway_init", kGrant}};

class SshEndToEndTest : public proxy_testing::ProxyFixture {
 public:
  void SetUp() override {
    // Skips before anything is created. TearDown still runs, with both pointers null.
    if (!peers::can_run_sshd()) GTEST_SKIP() << "needs root, sshd, ssh, scp, useradd and runuser";
    ProxyFixture::SetUp();
    auto user = peers::ThrowAwayUser::create(home());
    ASSERT_TRUE(user) << user.error();
    user_ = std::move(*user);
    auto sshd = peers::LocalSshd::start(sshd_dir_.path());
    ASSERT_TRUE(sshd) << sshd.error();
    sshd_ = std::move(*sshd);
  }

  void TearDown() override {
    // The reverse of SetUp's order, so the account outlives the server that logs it in.
    sshd_.reset();
    user_.reset();
  }

  // Set-up through the command, as the application does it, against the fake service.
  void set_up(const proxy_testing::Bridge& bridge) {
    auto service = gateway::testing::start_service();
    ASSERT_NE(service, nullptr);
    // The service's answer names this test's own user, sshd host key and bridge, so the
    // configuration made from it leads ssh back here.
    const json created = {{"data",
                           {{"keyId", "sshk_e2e"},
                            {"sshUser", user_->name()},
                            {"hostKeys", {sshd_->host_key()}},
                            {"proxyToken", proxy_testing::kToken},
                            {"connectUrl", bridge.url()}}}};
    service->add_route(tessary::test::RouteMatch::exact("POST", "/v2/agents/a1/computer/ssh/keys"),
                       tessary::test::Reply::text(200, created.dump(), "application/json"));
    auto host = std::make_shared<AgentSshHost>();
    const fs::path folder = home();
    host->home_folder = [folder] { return std::optional<fs::path>(folder); };
    // This macro is the program's path; the environment variable of the same name in as_user
    // carries what settings_file returns.
    host->executable_path = [] { return std::optional<std::string>(TESSARY_SSH_PROXY_PROBE); };
    host->host_name = [] { return std::string("e2e"); };
    // The token's key is derived from the machine id, so the proxy can open the sealed token only
    // with the same id.
    host->machine_id = &machine_;
    host->owner = &owner_;
    host->app_identifier = "app.tessary.client";
    gateway::ClientInjection injection{
        gateway::testing::injections_for(service->ca_pem(), {service->port()}), {}};
    gateway::testing::GatewayApp app(std::move(injection), kAcl,
                                     [host](shell::Builder& builder) { builder.manage(host); });
    ASSERT_EQ(app.init(service->port()), shell::testing::ok("null"));
    ASSERT_EQ(app.call("agent_ssh_setup", R"({"agentId":"a1"})"),
              shell::testing::ok(R"({"keyId":"sshk_e2e","hostAlias":"tessary-a1","sshUser":")" +
                                 user_->name() + "\"}"));
    // Comes after the command, which leaves the .pub file; sshd can't accept the login before
    // this.
    sshd_->authorize(
        tessary::test::read_file(home() / ".ssh" / "tessary" / "tessary-a1.pub").value_or(""));
  }

  // `argv` as the throw-away user, with the probe's settings in its environment.
  tessary::test::ProcessResult as_user(const std::vector<std::string>& argv, std::uint16_t port) {
    const std::string settings = settings_file(port);
    // Repeated for each command, since the test writes into the home in between, as with up.bin.
    EXPECT_TRUE(user_->own_home());
    return user_->run({"TESSARY_SSH_PROXY_PROBE=" + settings}, argv);
  }

  std::unique_ptr<peers::ThrowAwayUser> user_;
  test::TempHome sshd_dir_;
  std::unique_ptr<peers::LocalSshd> sshd_;
  platform::FixedMachineIdSource machine_ =
      platform::FixedMachineIdSource::value(std::string(proxy_testing::kMachineId));
  platform::RecordingOwnerAccess owner_;
};

TEST_F(SshEndToEndTest, SshAndScpReachTheAgentsComputer) {
  proxy_testing::Bridge bridge = start_bridge({{"mode", "relay"}, {"relayPort", sshd_->port()}});
  set_up(bridge);

  // BatchMode turns off prompts, so a missing key or unknown host key fails instead of waiting for
  // an answer.
  const auto echoed =
      as_user({"ssh", "-o", "BatchMode=yes", "tessary-a1", "echo", "ok"}, bridge.port());
  EXPECT_EQ(echoed.exit_code, 0) << echoed.err;
  EXPECT_EQ(echoed.out, "ok\n") << echoed.err;

  // 5 MiB (5 << 20 = 5,242,880 bytes) of random data, so lost, repeated or reordered pieces show
  // in the comparison.
  std::string data(5 << 20, '\0');
  ASSERT_TRUE(crypto::random_bytes(
      crypto::MutableBytes(reinterpret_cast<std::uint8_t*>(data.data()), data.size())));
  test::write_text(home() / "up.bin", data);
  // The remote side is this same machine, so the absolute path puts the file where the test can
  // read it directly.
  const std::string remote = "tessary-a1:" + (home() / "there.bin").string();
  const auto up = as_user(
      {"scp", "-q", "-o", "BatchMode=yes", (home() / "up.bin").string(), remote}, bridge.port());
  EXPECT_EQ(up.exit_code, 0) << up.err;
  const auto down = as_user(
      {"scp", "-q", "-o", "BatchMode=yes", remote, (home() / "back.bin").string()}, bridge.port());
  EXPECT_EQ(down.exit_code, 0) << down.err;
  // Compared inside EXPECT_TRUE so that a failure doesn't print megabytes.
  EXPECT_TRUE(tessary::test::read_file(home() / "there.bin") == data);
  EXPECT_TRUE(tessary::test::read_file(home() / "back.bin") == data);
}

}  // namespace
}  // namespace tessary::agent_ssh
