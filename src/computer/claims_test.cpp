/*
 * Exercises the ledger's file format and then the claim step on top of it, each test in its own
 * temporary folder. The fixture builds a state, loads it as at start-up and claims calls at chosen
 * arrival times, so expiry is tested without waiting. Restarts are played by loading a second
 * state from the same folder. After a refusal the tests often look at the ledger, the file or the
 * flag too, because a refused call must leave no trace.
 */
#include "computer/claims.hpp"

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "computer/computer_state.hpp"
#include "computer/computer_state_test_support.hpp"
#include "support/file_size_limit.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"

namespace tessary::computer {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, std::string_view text) {
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // test loads it.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ClaimsLedgerFile, WritesCompactlyOldestFirst) {
  EXPECT_EQ(claims_ledger_write({}), "[]");
  EXPECT_EQ(claims_ledger_write({{"a", 10}, {"b", 20}}), R"([["a",10],["b",20]])");
  EXPECT_EQ(claims_ledger_write({{"q\"\\", 1}}), R"([["q\"\\",1]])");
}

TEST(ClaimsLedgerFile, LoadsOnlyOneArrayOfKeyAndExpiryPairs) {
  test::TempDir dir;
  const fs::path path = dir.path() / "calls.json";
  struct Case {
    std::string text;
    std::optional<ClaimsLedger> loaded;
  };
  // All are loaded at second 100, so an expiry of 100 survives and 99 or less is dropped. The
  // refused texts include an expiry of 2^64, one above the largest that fits, text after the array
  // and a key that is not valid UTF-8.
  const std::vector<Case> cases = {
      {"[]", ClaimsLedger{}},
      {" \t\r\n[ [\"a\" , 100] ,[\"b\",99]]\n", ClaimsLedger{{"a", 100}}},
      {R"([["a",50],["b",98]])", ClaimsLedger{}},
      {"{}", std::nullopt},
      {R"([["a",100,1]])", std::nullopt},
      {R"([["a",-1]])", std::nullopt},
      {R"([["a",100.0]])", std::nullopt},
      {R"([["a",18446744073709551616]])", std::nullopt},
      {R"([[1,100]])", std::nullopt},
      {R"([["a",100]] x)", std::nullopt},
      {"[[\"\xff\",100]]", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    write_text(path, c.text);
    EXPECT_EQ(claims_ledger_load(path, 100), c.loaded) << c.text;
  }
  EXPECT_EQ(claims_ledger_load(dir.path() / "missing.json", 100), ClaimsLedger{});
}

TEST(ClaimsLedgerFile, KeepsTheOldestLimitOfEntries) {
  test::TempDir dir;
  ClaimsLedger many;
  // With expiry 1000 and a load at second 10 nothing is pruned, so the cut from 5000 to 4096 comes
  // from the limit alone.
  for (int i = 0; i < 5000; ++i) many.push_back({"k" + std::to_string(i), 1000});
  write_text(dir.path() / "calls.json", claims_ledger_write(many));
  auto loaded = claims_ledger_load(dir.path() / "calls.json", 10);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), kClaimsLimit);
  EXPECT_EQ(loaded->front().call, "k0");
  EXPECT_EQ(loaded->back().call, "k4095");
}

// A state whose data folder is a temporary one, loaded as at start-up.
class ClaimStepTest : public ::testing::Test {
 protected:
  ClaimStepTest() { load(state_); }

  ComputerEnvironment environment() {
    ComputerEnvironment env;
    env.data_dir = [path = dir_.path()] { return std::optional<fs::path>(path); };
    return env;
  }
  void load(ComputerState& state) { claims_startup_load(state, dir_.path(), now_); }
  fs::path file() const { return dir_.path() / "computer-use-calls.json"; }

  // A claim of call `key` that arrives at `now_` + `later`.
  void make(CallClaim& claim, std::string key, std::uint64_t later = 0) {
    claim.call = std::move(key);
    // The start second itself is the earliest stamp that is not refused as coming from before a
    // restart.
    claim.stamped_at = state_.started_at;
    claim.arrived_at = now_ + later;
  }
  std::expected<void, GateReason> claim_once(std::string key, std::uint64_t later = 0,
                                             ComputerState* state = nullptr) {
    // Each call gets a fresh claim whose flag is not yet set; a reused one would succeed at once
    // and never reach the ledger.
    CallClaim claim;
    make(claim, std::move(key), later);
    return tool_claim_record(&claim, state != nullptr ? *state : state_);
  }
  std::size_t entries() { return state_.claims.lock()->ledger.size(); }

  // The order of these members matters: the state's environment takes the folder's path, and
  // `now_` is read from the finished state.
  test::TempDir dir_;
  ComputerState state_{environment()};
  std::uint64_t now_ = state_.started_at;
};

GateKind kind_of(const std::expected<void, GateReason>& result) {
  // Asking a successful result for its error is undefined, so success gives a value-initialized
  // kind instead.
  return result ? GateKind{} : result.error().kind;
}

TEST_F(ClaimStepTest, AClaimReachesTheFileOnceAndSetsTheFlag) {
  CallClaim claim;
  make(claim, "c1");
  ASSERT_TRUE(tool_claim_record(&claim, state_));
  EXPECT_TRUE(claim.claimed.load());
  // 600 is written out rather than taken from the constant, so a changed lifetime shows up here.
  const std::string expected = "[[\"c1\"," + std::to_string(now_ + 600) + "]]";
  EXPECT_EQ(test::read_file(file()), expected);
  // Later commands of the same call pass without touching the ledger or the file.
  fs::remove(file());
  ASSERT_TRUE(tool_claim_record(&claim, state_));
  ASSERT_TRUE(tool_claim_record(&claim, state_));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(entries(), 1u);
  EXPECT_TRUE(tool_claim_record(nullptr, state_));
}

TEST_F(ClaimStepTest, ARepeatIsRefusedUntilItExpiresAlsoAfterARestart) {
  ASSERT_TRUE(claim_once("c1"));
  ComputerState restarted(environment());
  load(restarted);
  EXPECT_EQ(kind_of(claim_once("c1", 0, &restarted)), GateKind::kAlreadySent);
  // An entry whose expiry equals the arrival still blocks its key; a second later it is gone.
  EXPECT_EQ(kind_of(claim_once("c1", 600, &restarted)), GateKind::kAlreadySent);
  EXPECT_TRUE(claim_once("c1", 601, &restarted));
}

TEST_F(ClaimStepTest, ACallStampedBeforeTheStartIsRefused) {
  CallClaim claim;
  make(claim, "old");
  claim.stamped_at = state_.started_at - 1;
  EXPECT_EQ(kind_of(tool_claim_record(&claim, state_)), GateKind::kRestarted);
  EXPECT_FALSE(claim.claimed.load());
  EXPECT_EQ(entries(), 0u);
}

TEST_F(ClaimStepTest, AFullLedgerRefusesNewCallsButReportsRepeatsAsSent) {
  {
    // Filling the ledger in memory avoids 4096 file writes. The inner block releases the lock
    // before `claim_once`, which takes it itself.
    const auto claims = state_.claims.lock();
    for (std::size_t i = 0; i < kClaimsLimit; ++i) {
      claims->ledger.push_back({"k" + std::to_string(i), now_ + 600});
    }
  }
  EXPECT_EQ(kind_of(claim_once("new")), GateKind::kTooMany);
  EXPECT_EQ(kind_of(claim_once("k7")), GateKind::kAlreadySent);
  EXPECT_EQ(entries(), kClaimsLimit);
}

TEST_F(ClaimStepTest, AnUnreadableFileRefusesUntilItIsRepaired) {
  // Valid JSON, but not an array, so the load has to reject it.
  write_text(file(), "{}");
  ComputerState state(environment());
  load(state);
  EXPECT_EQ(state.claims.lock()->file.state, ClaimsFileState::kUnreadable);
  EXPECT_EQ(kind_of(claim_once("c1", 0, &state)), GateKind::kCouldNotCheck);
  EXPECT_EQ(kind_of(claim_once("c1", 0, &state)), GateKind::kCouldNotCheck);
  // The refused claims must not replace a file they could not understand.
  EXPECT_EQ(test::read_file(file()), "{}");
  // The repaired file already holds c1, so the next claim has to reload it and find the repeat
  // instead of starting from an empty ledger.
  write_text(file(), "[[\"c1\"," + std::to_string(now_ + 5) + "]]");
  EXPECT_EQ(kind_of(claim_once("c1", 0, &state)), GateKind::kAlreadySent);
  EXPECT_EQ(state.claims.lock()->file.state, ClaimsFileState::kLoaded);
  EXPECT_TRUE(claim_once("c2", 0, &state));
}

TEST_F(ClaimStepTest, NoFileStateMeansNothingCanBeRecorded) {
  // This state never went through the start-up load, so it has no file path. The claim is appended
  // and taken off again, which is why the ledger ends up empty.
  ComputerState unloaded(environment());
  CallClaim claim;
  make(claim, "c1");
  EXPECT_EQ(kind_of(tool_claim_record(&claim, unloaded)), GateKind::kCouldNotRecord);
  EXPECT_FALSE(claim.claimed.load());
  EXPECT_TRUE(unloaded.claims.lock()->ledger.empty());
}

TEST_F(ClaimStepTest, AFailedWriteUndoesTheEntryAndKeepsTheFile) {
  ASSERT_TRUE(claim_once("c1"));
  const auto before = test::read_file(file());
  {
    // Half the present size is too little for a ledger with one more entry, so the write fails
    // partway. Leaving the block lifts the limit for the retry below.
    const test::FileSizeLimit full(before ? before->size() / 2 : 0);
    EXPECT_EQ(kind_of(claim_once("c2")), GateKind::kCouldNotRecord);
  }
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(test::read_file(file()), before);
  EXPECT_TRUE(claim_once("c2"));
}

TEST_F(ClaimStepTest, ExpirySaturatesAtTheLargestTime) {
  CallClaim claim;
  make(claim, "late");
  // Adding 600 here would wrap round to 594, so the expiry has to stop at the maximum.
  claim.arrived_at = std::numeric_limits<std::uint64_t>::max() - 5;
  ASSERT_TRUE(tool_claim_record(&claim, state_));
  EXPECT_EQ(state_.claims.lock()->ledger.back().expires_at,
            std::numeric_limits<std::uint64_t>::max());
}

TEST_F(ClaimStepTest, StartUpLoadReadsTheLedgerFromTheDataFolder) {
  ASSERT_TRUE(claim_once("c1"));
  ComputerState state(environment());
  testing::computer_state_load_here(state, std::nullopt);
  EXPECT_EQ(state.claims.lock()->file.state, ClaimsFileState::kLoaded);
  // The guard in the line above ends with its statement, so the lock is free again when this
  // longer-lived one takes it.
  const auto claims = state.claims.lock();
  EXPECT_EQ(claims->file.path, file());
  ASSERT_EQ(claims->ledger.size(), 1u);
  EXPECT_EQ(claims->ledger.front().call, "c1");
}

}  // namespace
}  // namespace tessary::computer
