#pragma once

// Test-only: a home folder with sealed proxy tokens, the Node WebSocket bridge in front of it and
// the probe program that runs the ssh-proxy mode with both injected.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_ssh/agent_ssh_test_support.hpp"
#include "agent_ssh/proxy/peers_support.hpp"
#include "agent_ssh/proxy_token.hpp"
#include "support/fake_service/test_pki.hpp"
#include "support/read_file.hpp"
#include "support/subprocess.hpp"
#include "token_store/atomic_file_write.hpp"
#include "token_store/sealed_blob.hpp"

namespace tessary::agent_ssh::proxy_testing {

inline constexpr std::string_view kToken = "proxy-token-1";
inline constexpr std::string_view kMachineId = "machine-one";
using peers::kServiceHost;

using peers::Bridge;

// A home folder, a test CA and certificate for the service's host names, and the probe.
class ProxyFixture : public ::testing::Test {
 public:
  void SetUp() override {
    const std::vector<std::string> names{std::string(kServiceHost)};
    auto pki = tessary::test::make_test_pki(names);
    ASSERT_TRUE(pki) << pki.error();
    pki_ = std::move(*pki);
  }

  const std::filesystem::path& home() const { return home_.path(); }

  Bridge start_bridge(nlohmann::json config) {
    config["cert"] = pki_.server_cert_pem;
    config["key"] = pki_.server_key_pem;
    config["token"] = std::string(kToken);
    Bridge bridge(home() / ("bridge-" + std::to_string(++bridges_)), std::move(config));
    EXPECT_TRUE(bridge.started()) << "the WebSocket bridge did not start";
    return bridge;
  }

  // The key's token file as set-up writes it.
  void write_token(std::string agent, std::string key_id, std::string url,
                   std::string_view machine = kMachineId) {
    const auto source = platform::FixedMachineIdSource::value(std::string(machine));
    const auto key = proxy_token_key(source);
    ASSERT_TRUE(key);
    platform::RecordingOwnerAccess owner;
    const ProxySecret secret{std::move(agent), std::move(key_id), SecretString(kToken),
                             std::move(url)};
    ASSERT_TRUE(write_proxy_secret(home(), secret, *key, owner));
  }

  // A token file holding exactly this plaintext.
  void seal_plaintext(std::string_view key_id, std::string_view plaintext) {
    const auto source = platform::FixedMachineIdSource::value(std::string(kMachineId));
    const auto key = proxy_token_key(source);
    ASSERT_TRUE(key);
    const auto sealed = token_store::session_seal(crypto::as_bytes(plaintext), *key);
    ASSERT_TRUE(sealed);
    const auto path = proxy_token_path(home(), key_id);
    ASSERT_TRUE(path);
    std::filesystem::create_directories(path->parent_path());
    ASSERT_TRUE(token_store::atomic_file_write(*path, *sealed));
  }

  // The probe's settings: this home, machine_id_, the CA, the service host sent to `port`.
  std::string settings_file(std::uint16_t port) {
    nlohmann::json settings = {{"home", home().string()},
                               {"machineId", machine_id_},
                               {"caPem", pki_.ca_cert_pem},
                               {"connectTo", nlohmann::json::array()}};
    if (port != 0) {
      settings["connectTo"].push_back({{"host", kServiceHost}, {"port", port}, {"toPort", port}});
    }
    const auto path = home() / "probe-settings.json";
    test::write_text(path, settings.dump());
    return path.string();
  }

  // "tessary ssh-proxy" and `args` through the probe, `input` on its standard input.
  tessary::test::ProcessResult run(std::vector<std::string> args, std::uint16_t port = 0,
                                   std::string_view input = {}) {
    std::vector<std::string> argv{"tessary", "ssh-proxy"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tessary::test::run_process(TESSARY_SSH_PROXY_PROBE, argv, input,
                                      {{"TESSARY_SSH_PROXY_PROBE", settings_file(port)}});
  }

  // The same with `input` from a pipe that stays open `hold_seconds` after its last byte, as
  // ssh keeps its end open while the session lasts.
  tessary::test::ProcessResult run_held(std::vector<std::string> args, std::uint16_t port,
                                        std::string_view input, int hold_seconds) {
    const auto input_path = home() / "probe-input";
    test::write_text(input_path, input);
    std::string command = "{ cat '" + input_path.string() + "'; sleep " +
                          std::to_string(hold_seconds) + "; } | '" + TESSARY_SSH_PROXY_PROBE +
                          "' ssh-proxy";
    for (const auto& arg : args) command += " '" + arg + "'";
    return tessary::test::run_process("/bin/sh", {"sh", "-c", command}, {},
                                      {{"TESSARY_SSH_PROXY_PROBE", settings_file(port)}});
  }

 protected:
  test::TempHome home_;
  tessary::test::TestPki pki_;
  int bridges_ = 0;
  std::string machine_id_ = std::string(kMachineId);  // what the probe reads as the machine id
};

}  // namespace tessary::agent_ssh::proxy_testing
