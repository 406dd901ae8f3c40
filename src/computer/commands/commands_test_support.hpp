#pragma once

// Test-only: a computer-use state and a local MCP state over one temporary data folder, the
// fake helper as the agent-desktop helper, a manual clock, and copies of /bin/sleep that run
// under chosen file names as the desktop's apps.

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "computer/computer_state.hpp"
#include "local_mcp/local_mcp_test_support.hpp"
#include "support/fake_agent_desktop/fake_helper_plan.hpp"
#include "support/subprocess.hpp"

namespace tessary::computer::testing {

inline constexpr std::string_view kPersonA = "person-a";
inline constexpr std::string_view kPersonB = "person-b";

// One running copy of /bin/sleep.
struct RunningApp {
  std::string path;
  std::unique_ptr<test::RunningProcess> process;
  int pid() const { return process->pid(); }
};

// A helper envelope with `data`.
inline std::string helper_data(const json::Value& data) {
  return json::to_json(json::Value{{"ok", true}, {"data", data}});
}
inline std::string helper_error(std::string_view code, std::string_view message) {
  return json::to_json(
      json::Value{{"ok", false}, {"error", {{"code", code}, {"message", message}}}});
}

class CommandsFixture : public local_mcp::testing::StateFixture {
 protected:
  CommandsFixture() {
    computer_ = std::make_shared<ComputerState>(computer_environment(FAKE_AGENT_DESKTOP));
    mcp_ = new_state();
  }
  ~CommandsFixture() override { apps_.clear(); }

  ComputerEnvironment computer_environment(std::optional<std::filesystem::path> helper) {
    ComputerEnvironment env;
    env.keys = &keys_;
    env.data_dir = [this]() -> std::optional<std::filesystem::path> {
      if (!data_dir_ok_) return std::nullopt;
      return data_dir();
    };
    env.emit = [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(computer_events_mutex_);
      computer_events_.push_back(std::string(name) + " " + std::string(payload));
    };
    env.helper = std::move(helper);
    env.clock = &clock_;
    return env;
  }

  void sign_out() {
    block_on([](gateway::GatewayState& gateway) -> boost::asio::awaitable<void> {
      auto slot = co_await gateway.token->write();
      *slot = std::nullopt;
    }(*gateway_));
  }

  std::vector<std::string> computer_events() {
    std::lock_guard lock(computer_events_mutex_);
    return computer_events_;
  }

  // Starts a copy of /bin/sleep at `folder`/`name` (folder relative to the fixture's folder).
  const RunningApp& run_app(const std::string& name, const std::string& folder = "apps") {
    const std::filesystem::path dir = dir_ / folder;
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = dir / name;
    if (!std::filesystem::exists(path)) std::filesystem::copy_file("/bin/sleep", path);
    RunningApp app;
    app.path = std::filesystem::canonical(path).string();
    app.process =
        std::make_unique<test::RunningProcess>(app.path, std::vector<std::string>{name, "600"});
    apps_.push_back(std::move(app));
    return apps_.back();
  }

  // The helper answers "list-apps" with `apps` (or `list_answer` when given) and "permissions"
  // with `permissions`; `sleep_ms` delays the list.
  void plan_helper(const json::Value& apps, std::optional<std::string> list_answer = std::nullopt,
                   const json::Value& permissions = json::Value::object(),
                   std::uint64_t sleep_ms = 0) {
    json::Value list_rule = {{"args", {"list-apps"}},
                             {"stdout", list_answer.value_or(helper_data({{"apps", apps}}))}};
    if (sleep_ms > 0) list_rule["sleep_ms"] = sleep_ms;
    plan_.set(json::Value{{"rules", json::Value::array({list_rule,
                                                        {{"args", {"permissions"}},
                                                         {"stdout", helper_data(permissions)}}})}});
  }

  // How many helper runs began with `subcommand`.
  std::size_t runs_of(std::string_view subcommand) const {
    std::size_t count = 0;
    for (const json::Value& run : plan_.runs()) {
      const json::Value& argv = run["argv"];
      if (argv.is_array() && !argv.empty() && argv[0] == subcommand) ++count;
    }
    return count;
  }

  test::FakeHelperPlan plan_;
  std::deque<RunningApp> apps_;  // references stay valid as apps are added
  std::mutex computer_events_mutex_;
  std::vector<std::string> computer_events_;
  std::shared_ptr<ComputerState> computer_;
  std::shared_ptr<local_mcp::LocalMcpState> mcp_;
};

}  // namespace tessary::computer::testing
