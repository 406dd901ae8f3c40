/*
 * Runs the agent policy commands from start to finish and compares their whole JSON answers. They
 * act on the fixture's computer state, on copies of /bin/sleep running as real processes, and on a
 * fake helper whose replies are planned beforehand. To use a running app, a test starts the
 * process, plans a list that names its pid, and then calls the command. The policy book, short
 * grants and events stay in that shared state, so later steps in a test build on earlier ones.
 */
#include "computer/commands/agent_policy.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/async/test_support.hpp"
#include "computer/commands/asks.hpp"
#include "computer/commands/commands_test_support.hpp"

namespace tessary::computer {
namespace {

using namespace std::chrono_literals;
using testing::CommandsFixture;
using testing::kPersonA;
using testing::kPersonB;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class AgentPolicyTest : public CommandsFixture {
 protected:
  AgentPolicyTest() { sign_in(kPersonA, "org-1"); }

  // Flattens both outcomes into one string. The failure text is itself a JSON string, so its
  // quotes stay: a refusal reads as error "no app data folder", quotes included.
  template <typename Task>
  std::string answer(Task task) {
    auto outcome = block_on(std::move(task));
    return outcome ? outcome->json_text : "error " + outcome.error();
  }
  std::string access(std::string agent = "agent") {
    return answer(computer_use_agent_access(std::move(agent), computer_, gateway_));
  }
  std::string set_app(std::string id, bool allowed, std::optional<std::string> path = {}) {
    return answer(computer_use_set_agent_app("agent", std::move(id), allowed, std::move(path),
                                             computer_, gateway_));
  }
  std::string set_always(std::string id, bool always) {
    return answer(
        computer_use_set_agent_app_always("agent", std::move(id), always, computer_, gateway_));
  }
  // Puts a grant straight into the shared list, with no ask behind it. The hour is counted on the
  // manual clock, so the grant cannot run out unless a test advances that clock.
  void add_grant(std::string_view agent, std::string id) {
    computer_->allowed_now.lock()->push_back({std::string(kPersonA),
                                              std::string(agent),
                                              {id, "n", id, false},
                                              clock_.steady_now() + 1h});
  }
  std::size_t grant_count() { return computer_->allowed_now.lock()->size(); }
  static std::string app_json(const std::string& path, std::string_view name, bool always) {
    return R"({"id":")" + path + R"(","name":")" + std::string(name) + R"(","path":")" + path +
           R"(","always":)" + (always ? "true" : "false") + "}";
  }
  // Pairs `apps[i]` with `names[i]`, so `names` needs at least as many entries as `apps`. The rows
  // carry a pid but no path, so the path has to be read from the live process.
  void list(const std::vector<const testing::RunningApp*>& apps,
            const std::vector<std::string>& names, std::uint64_t sleep_ms = 0) {
    json::Value rows = json::Value::array();
    for (std::size_t i = 0; i < apps.size(); ++i) {
      rows.push_back({{"name", names[i]}, {"pid", apps[i]->pid()}, {"presentation", "background"}});
    }
    plan_helper(rows, std::nullopt, json::Value::object(), sleep_ms);
  }
};

TEST_F(AgentPolicyTest, ReadingAnUnknownAgentCreatesNothing) {
  EXPECT_EQ(access(),
            R"({"agentId":"agent","enabled":false,"anyApp":false,"apps":[],"saved":true})");
  EXPECT_TRUE(policy_book_snapshot(*computer_).people.empty());
  EXPECT_TRUE(computer_events().empty());
}

TEST_F(AgentPolicyTest, SignedOutEveryCommandFailsAndChangesNothing) {
  sign_out();
  for (const std::string& reply :
       {access(), answer(computer_use_set_agent_enabled("agent", true, computer_, gateway_)),
        set_app("/x", false), set_always("/x", false)}) {
    EXPECT_EQ(reply, "error \"sign in to Tessary first\"");
  }
  EXPECT_TRUE(policy_book_snapshot(*computer_).people.empty());
}

TEST_F(AgentPolicyTest, FlagsCreateTheEntriesAndTurningOffWithdrawsTheAgentsGrants) {
  EXPECT_EQ(answer(computer_use_set_agent_enabled("agent", true, computer_, gateway_)),
            R"({"agentId":"agent","enabled":true,"anyApp":false,"apps":[],"saved":true})");
  add_grant("agent", "/a");
  // The same app under another agent shows that withdrawal goes by agent: this grant is the one
  // left of two once any-app is turned off.
  add_grant("other", "/a");
  EXPECT_EQ(answer(computer_use_set_agent_any_app("agent", true, computer_, gateway_)),
            R"({"agentId":"agent","enabled":true,"anyApp":true,"apps":[],"saved":true})");
  EXPECT_EQ(grant_count(), 2u);
  EXPECT_EQ(answer(computer_use_set_agent_any_app("agent", false, computer_, gateway_)),
            R"({"agentId":"agent","enabled":true,"anyApp":false,"apps":[],"saved":true})");
  EXPECT_EQ(grant_count(), 1u);
  EXPECT_EQ(computer_events().size(), 3u);

  // Without a data folder the change cannot be saved, yet it still takes effect in memory: the
  // answer has saved as false while the book already shows the agent disabled.
  data_dir_ok_ = false;
  EXPECT_EQ(answer(computer_use_set_agent_enabled("agent", false, computer_, gateway_)),
            R"({"agentId":"agent","enabled":false,"anyApp":false,"apps":[],"saved":false})");
  EXPECT_FALSE(
      policy_book_snapshot(*computer_).people.at(std::string(kPersonA)).agents.at("agent").enabled);
}

TEST_F(AgentPolicyTest, AllowingARunningAppStoresItsPathAsReadAndReallowingResetsAlways) {
  const auto& editor = run_app("editor");
  list({&editor}, {"Editor"});
  // The id is sent in upper case, but the stored id and path keep the spelling read from the
  // process.
  EXPECT_EQ(set_app(upper(editor.path), true),
            R"({"agentId":"agent","enabled":false,"anyApp":false,"apps":[)" +
                app_json(editor.path, "Editor", false) + R"(],"saved":true})");
  EXPECT_EQ(set_always(upper(editor.path), true),
            R"({"agentId":"agent","enabled":false,"anyApp":false,"apps":[)" +
                app_json(editor.path, "Editor", true) + R"(],"saved":true})");
  // Allowing an app already on the list leaves one entry, not two, and its always flag falls back
  // to false.
  EXPECT_EQ(set_app(editor.path, true),
            R"({"agentId":"agent","enabled":false,"anyApp":false,"apps":[)" +
                app_json(editor.path, "Editor", false) + R"(],"saved":true})");
  // This grant's id differs from the listed path only in case, and removing the app must still
  // withdraw it.
  add_grant("agent", upper(editor.path));
  EXPECT_EQ(set_app(editor.path, false),
            R"({"agentId":"agent","enabled":false,"anyApp":false,"apps":[],"saved":true})");
  EXPECT_EQ(grant_count(), 0u);
}

TEST_F(AgentPolicyTest, RunningAppFailures) {
  const auto& keepass = run_app("keepass.exe");
  const auto& unnamed = run_app("tool");
  list({&keepass}, {"KeePass"});
  EXPECT_EQ(set_app(keepass.path, true), "error \"KeePass is always blocked on this device\"");
  EXPECT_EQ(set_app("/not/running", true), "error \"/not/running is not running\"");
  EXPECT_EQ(set_always("/not/running", true), "error \"/not/running is not running\"");
  plan_helper({}, testing::helper_error("BROKEN", "no"));
  EXPECT_EQ(set_app(unnamed.path, true), "error \"could not read the running apps\"");
  // The helper's planned reply is still the broken one, so getting the folder error instead shows
  // that a missing folder takes precedence over an unreadable list.
  data_dir_ok_ = false;
  EXPECT_EQ(set_app(unnamed.path, true), "error \"no app data folder\"");
  data_dir_ok_ = true;
  // A row without a name is named by the id.
  plan_helper(json::Value::array({{{"pid", unnamed.pid()}}}));
  EXPECT_EQ(set_app(unnamed.path, true),
            R"({"agentId":"agent","enabled":false,"anyApp":false,"apps":[)" +
                app_json(unnamed.path, unnamed.path, false) + R"(],"saved":true})");
  // Always off for an app not on the list only saves.
  EXPECT_EQ(set_always("/elsewhere", false),
            R"({"agentId":"agent","enabled":false,"anyApp":false,"apps":[)" +
                app_json(unnamed.path, unnamed.path, false) + R"(],"saved":true})");
}

TEST_F(AgentPolicyTest, AllowingWithAPathConsumesTheAsk) {
  std::filesystem::create_directories(dir_ / "apps");
  // The folder must exist before `canonical` can resolve it, and the resolved form is needed
  // because `ask_take` refuses a path that differs from its canonical form by more than case.
  const std::string exe = (std::filesystem::canonical(dir_ / "apps") / "Mail.exe").string();
  std::ofstream(exe) << "binary";
  ask_record(*computer_, std::string(kPersonA), "agent", {exe, "Mail", exe, false},
             clock_.steady_now());
  // With a path given, the app comes from the ask and not from the running apps, so the file only
  // has to exist. The first call uses the ask up, leaving the second nothing to answer.
  EXPECT_EQ(set_app(exe, true, exe),
            R"({"agentId":"agent","enabled":false,"anyApp":false,"apps":[)" +
                app_json(exe, "Mail", false) + R"(],"saved":true})");
  EXPECT_EQ(set_app(exe, true, exe), "error \"this computer did not ask about that app\"");
}

TEST_F(AgentPolicyTest, AnotherPersonSignedInDuringTheHelperRunFailsAndTouchesNoBook) {
  const auto& editor = run_app("editor");
  list({&editor}, {"Editor"}, 1000);
  // Read once the run is done, which orders the write before the read.
  auto reply = std::make_shared<std::string>();
  auto run = async::testing::start(
      runtime_.make_strand(), [this, reply, path = editor.path]() -> boost::asio::awaitable<void> {
        auto outcome = co_await computer_use_set_agent_app("agent", path, true, std::nullopt,
                                                           computer_, gateway_);
        *reply = outcome ? outcome->json_text : outcome.error();
      });
  // The switch of person has to fall while the command waits for the delayed list. Any earlier and
  // the whole command could run as person B; any later and the change would already be in person
  // A's book.
  ASSERT_TRUE(async::testing::eventually([&] { return runs_of("list-apps") == 1; }, 10s));
  sign_in(kPersonB, "org-1");
  ASSERT_TRUE(async::testing::eventually([&] { return run->done(); }, 20s));
  EXPECT_EQ(*reply, "\"sign in to Tessary first\"");
  EXPECT_TRUE(policy_book_snapshot(*computer_).people.empty());
}

}  // namespace
}  // namespace tessary::computer
