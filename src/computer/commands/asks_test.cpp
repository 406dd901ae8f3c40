/*
 * Checks how asks expire, match, turn into grants and get withdrawn, using a manual clock and real
 * files in a temporary folder. Asks are recorded directly in the shared state, then the two
 * commands are run against them, and the ask and grant lists are inspected afterwards. No one is
 * signed in at the start, so a test that expects an answer has to sign a person in first.
 */
#include "computer/commands/asks.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "computer/commands/commands_test_support.hpp"

namespace tessary::computer {
namespace {

using namespace std::chrono_literals;
using testing::CommandsFixture;
using testing::kPersonA;
using testing::kPersonB;

class AsksTest : public CommandsFixture {
 protected:
  AsksTest() {
    std::filesystem::create_directories(dir_ / "apps");
    // The path is resolved up front because a grant requires the asked path to match its canonical
    // form; a temporary folder reached through a link would otherwise fail every grant.
    exe_ = (std::filesystem::canonical(dir_ / "apps") / "Editor.EXE").string();
    std::ofstream(exe_) << "binary";
  }

  // The recorded name differs on purpose from the file's own, so a result shows its source: "Asked
  // name" comes from the ask, "Editor" from the file on disk.
  void ask(std::string_view person, std::string_view agent, const std::string& path) {
    ask_record(*computer_, std::string(person), std::string(agent),
               AllowedApp{path, "Asked name", path, false}, clock_.steady_now());
  }
  shell::Outcome app_ask(std::string agent, std::string id, std::string path) {
    return block_on(computer_use_app_ask(std::move(agent), std::move(id), std::move(path),
                                         computer_, gateway_));
  }
  shell::Outcome allow_now(std::string agent, std::string id, std::string path) {
    return block_on(computer_use_allow_app_now(std::move(agent), std::move(id), std::move(path),
                                               computer_, gateway_));
  }
  std::vector<AppRecord> grants() { return *computer_->allowed_now.lock(); }
  std::size_t ask_count() { return computer_->asks.lock()->size(); }

  std::string exe_;
};

TEST_F(AsksTest, SignedOutBothCommandsFail) {
  EXPECT_EQ(app_ask("a", exe_, exe_).error(), "\"sign in to Tessary first\"");
  EXPECT_EQ(allow_now("a", exe_, exe_).error(), "\"sign in to Tessary first\"");
}

TEST_F(AsksTest, AnAskLivesSixHundredSecondsAndMatchesIdsInAnyCase) {
  sign_in(kPersonA, "org-1");
  ask(kPersonA, "agent", exe_);
  std::string upper = exe_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // At 599 s the ask still answers, and one more second brings it to exactly 600 s, where it is
  // already expired. The upper-case request gets back the path as it was recorded.
  clock_.advance(599s);
  EXPECT_EQ(app_ask("agent", upper, upper)->json_text,
            R"({"name":"Asked name","path":")" + exe_ + R"("})");
  EXPECT_EQ(app_ask("other agent", exe_, exe_)->json_text, "null");
  clock_.advance(1s);
  EXPECT_EQ(app_ask("agent", exe_, exe_)->json_text, "null");
  EXPECT_EQ(allow_now("agent", exe_, exe_).error(), "\"this computer did not ask about that app\"");
}

TEST_F(AsksTest, AllowingNowConsumesTheAskAndAGrantReplacesTheLastOne) {
  sign_in(kPersonA, "org-1");
  const std::uint64_t signals = computer_->policy_signal.value();
  ask(kPersonA, "agent", exe_);
  ASSERT_EQ(allow_now("agent", exe_, exe_)->json_text, "null");
  EXPECT_EQ(ask_count(), 0u);
  EXPECT_EQ(allow_now("agent", exe_, exe_).error(), "\"this computer did not ask about that app\"");

  // The first grant would end 1800 s after the start. The second, made at 100 s, has to leave a
  // single grant ending at 1900 s, which is the current time plus 1800 s.
  clock_.advance(100s);
  ask(kPersonA, "agent", exe_);
  ASSERT_TRUE(allow_now("agent", exe_, exe_).has_value());
  const std::vector<AppRecord> now = grants();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].person_id, kPersonA);
  EXPECT_EQ(now[0].app, (AllowedApp{exe_, "Editor", exe_, false}));
  EXPECT_EQ(now[0].expires_at, clock_.steady_now() + 1800s);
  // Granting saves nothing and signals nothing.
  EXPECT_EQ(computer_->policy_signal.value(), signals);
  EXPECT_TRUE(computer_events().empty());
}

TEST_F(AsksTest, AMovedFileOrAProtectedOneIsNotGrantedAndTheAskStays) {
  sign_in(kPersonA, "org-1");
  ask(kPersonA, "agent", exe_);
  std::filesystem::rename(exe_, exe_ + ".moved");
  EXPECT_EQ(allow_now("agent", exe_, exe_).error(),
            "\"" + exe_ + " is no longer at " + exe_ + "\"");
  EXPECT_EQ(ask_count(), 1u);

  // Built beside the resolved file, this path is canonical too, so it passes the location check
  // and reaches the protected-app check.
  const std::string keepass = (std::filesystem::path(exe_).parent_path() / "KeePass.exe").string();
  std::ofstream(keepass) << "binary";
  ask(kPersonA, "agent", keepass);
  EXPECT_EQ(allow_now("agent", keepass, keepass).error(),
            "\"" + keepass + " is always blocked on this device\"");
  // Neither refusal removed anything: the ask for the moved file and the one for KeePass both
  // remain.
  EXPECT_EQ(ask_count(), 2u);
  EXPECT_TRUE(grants().empty());
}

TEST_F(AsksTest, AnAskOfOnePersonIsNotAnsweredForAnother) {
  ask(kPersonA, "agent", exe_);
  sign_in(kPersonB, "org-1");
  EXPECT_EQ(app_ask("agent", exe_, exe_)->json_text, "null");
  EXPECT_FALSE(allow_now("agent", exe_, exe_).has_value());
  EXPECT_EQ(ask_count(), 1u);
}

TEST_F(AsksTest, WithdrawNarrowsToThePersonsAgentAndOptionallyOneApp) {
  const auto expiry = clock_.steady_now() + 1800s;
  *computer_->allowed_now.lock() = {
      {std::string(kPersonA), "agent", {"C:/X.exe", "X", "C:/X.exe", false}, expiry},
      {std::string(kPersonA), "agent", {"C:/Y.exe", "Y", "C:/Y.exe", false}, expiry},
      {std::string(kPersonA), "other", {"C:/X.exe", "X", "C:/X.exe", false}, expiry},
      {std::string(kPersonB), "agent", {"C:/X.exe", "X", "C:/X.exe", false}, expiry},
  };
  const std::uint64_t signals = computer_->policy_signal.value();
  // Only the first of the four grants fits person, agent and app, despite the different case. The
  // next call, with no app, also takes the agent's other grant, leaving two.
  short_grants_withdraw(*computer_, kPersonA, "agent", std::string("c:/x.EXE"));
  EXPECT_EQ(grants().size(), 3u);
  short_grants_withdraw(*computer_, kPersonA, "agent", std::nullopt);
  ASSERT_EQ(grants().size(), 2u);
  EXPECT_EQ(grants()[0].agent_id, "other");
  EXPECT_EQ(grants()[1].person_id, kPersonB);
  short_grants_withdraw(*computer_, kPersonA, "nobody", std::nullopt);
  // Three calls give three signals, including the last one, which matched no grant.
  EXPECT_EQ(computer_->policy_signal.value(), signals + 3);
}

}  // namespace
}  // namespace tessary::computer
