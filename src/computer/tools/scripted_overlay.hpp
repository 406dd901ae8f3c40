#pragma once

// Test-only: an overlay runner that answers helper commands from a script in process and
// records every command and launch, and a fixture with a context over it for one call of the
// test agent.

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/json/value.hpp"
#include "computer/identity.hpp"
#include "computer/overlay_runner.hpp"
#include "computer/tools/app_resolve.hpp"
#include "computer/tools/gate.hpp"
#include "computer/tools/tool_call_context.hpp"
#include "computer/tools/tools_test_support.hpp"

namespace tessary::computer::testing {

class ScriptedOverlay final : public OverlayRunner {
 public:
  // Answers commands whose arguments begin with `prefix` with `outcome`; the first matching
  // rule wins, and a rule for the same prefix replaces the earlier one.
  void on(std::vector<std::string> prefix, RunOutcome outcome) {
    for (auto& rule : rules_) {
      if (rule.first == prefix) {
        rule.second = std::move(outcome);
        return;
      }
    }
    rules_.emplace_back(std::move(prefix), std::move(outcome));
  }
  void on_data(std::vector<std::string> prefix, json::Value data) {
    on(std::move(prefix), RunOutcome(std::move(data)));
  }
  void launch_result(std::expected<void, RunFailureKind> result) { launch_result_ = result; }

  boost::asio::awaitable<RunOutcome> run(std::span<const std::string> args) override {
    commands.emplace_back(args.begin(), args.end());
    for (const auto& [prefix, outcome] : rules_) {
      if (prefix.size() <= args.size() && std::equal(prefix.begin(), prefix.end(), args.begin())) {
        co_return outcome;
      }
    }
    HelperError none;
    none.code = "NO_RULE";
    none.message = "no scripted answer";
    co_return RunOutcome(std::move(none));
  }
  boost::asio::awaitable<void> show_label(std::string text) override {
    labels.push_back(std::move(text));
    co_return;
  }
  boost::asio::awaitable<std::expected<void, RunFailureKind>> launch(
      std::string program, std::string argument) override {
    launches.emplace_back(std::move(program), std::move(argument));
    co_return launch_result_;
  }

  // The commands run, each without the program, in order.
  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> labels;
  std::vector<std::pair<std::string, std::string>> launches;

 private:
  std::vector<std::pair<std::vector<std::string>, RunOutcome>> rules_;
  std::expected<void, RunFailureKind> launch_result_;
};

// Runs one coroutine to its end on a private io_context.
template <typename T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

inline constexpr std::string_view kPaint = "C:\\Windows\\System32\\mspaint.exe";
inline constexpr std::string_view kNotepad = "C:\\Windows\\notepad.exe";
inline constexpr std::string_view kTerminal = "C:\\Windows\\System32\\cmd.exe";

struct Process {
  std::uint64_t pid;
  std::string name;
  std::string path;  // empty: the identity cannot be read
};

// One attended call of the fixture's agent, over a scripted helper and identity tables.
class AppCallTest : public ToolsFixture {
 protected:
  AppCallTest() {
    context_ = server_;
    context_.agent_id = std::string(kAgent);
    context_.agent_name = "Ada";
    context_.runner = &overlay_;
    context_.identity = &identities_;
    context_.target = &cell_;
    attendance(AttendanceKind::kAttended);
  }

  void attendance(AttendanceKind kind, std::string call = "call-1") {
    tool_call_context_new(claim_, {std::string(kAgent), std::move(call), now(), kind}, now());
    context_.claim = &claim_;
    context_.unattended = kind == AttendanceKind::kUnattended;
  }

  void policy(bool any_app, std::vector<AllowedApp> allowed) {
    const auto book = state_.book.lock();
    AgentPolicy& agent = book->people[std::string(kPerson)].agents[std::string(kAgent)];
    agent.any_app = any_app;
    agent.allowed = std::move(allowed);
  }

  void running(const std::vector<Process>& processes) {
    json::Value apps = json::Value::array();
    for (const Process& process : processes) {
      apps.push_back({{"pid", process.pid}, {"name", process.name}});
      if (!process.path.empty()) identities_.processes[process.pid] = process.path;
    }
    overlay_.on_data({"list-apps"}, {{"apps", apps}});
  }

  std::expected<ResolvedApp, ToolError> resolve(std::string text) {
    return run_sync(app_resolve(context_, std::move(text)));
  }

  // What the agent is told about a failed resolution.
  std::string told(const ToolError& error) {
    if (error.kind == ToolErrorKind::kRefused) {
      return result_text(tool_approval_request(context_, error.reason));
    }
    return tool_failure_text(error, true);
  }

  ScriptedOverlay overlay_;
  FakeAppIdentityReader identities_;
  TargetCell cell_;
  CallClaim claim_;
  ToolCallContext context_;
};

}  // namespace tessary::computer::testing
