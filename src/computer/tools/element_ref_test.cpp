/*
 * Exercises the ledger and the reference checks from recording a snapshot, through eviction and
 * merging, to resolving a reference against a running app. The fixture adds an app, a ready-made
 * helper answer and a view of the ledger's order to what AppCallTest provides. The tests work on
 * the shared state directly and take its locks for short reads, releasing them before the next
 * call that needs them. One test records from two threads at once to check that both queues keep
 * the same order.
 */
#include "computer/tools/element_ref.hpp"

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "computer/computer_state.hpp"
#include "computer/tools/scripted_overlay.hpp"

namespace tessary::computer {
namespace {

using namespace testing;

// The sentences are written out here instead of being shared with the tested code, so a change of
// wording fails a test.
constexpr std::string_view kNotRef = "That is not an element ref. Take a snapshot.";
constexpr std::string_view kNotCurrent =
    "That ref is not from a current snapshot. Take a new snapshot.";
constexpr std::string_view kOtherRun =
    "That ref belongs to another app or an earlier run of this one. Take a new snapshot.";

std::string fmt_id(int i) { return "s" + std::to_string(i); }

class SnapshotLedgerTest : public AppCallTest {
 protected:
  // The run is a parameter, so a test can model a reopened app by changing that number alone.
  ResolvedApp notepad(std::uint64_t run = 41) {
    return ResolvedApp{"notepad.exe", std::string(kNotepad), std::string(kNotepad), run};
  }

  // The node ids are "@a:e1" and "@a:e2" whatever `id` is. Recording does not compare them with
  // the snapshot id.
  static json::Value answer(std::string id) {
    return json::Value{
        {"snapshot_id", std::move(id)},
        {"tree",
         {{"ref_id", "@a:e1"},
          {"role", "window"},
          {"children", json::Value::array({{{"ref_id", "@a:e2"}, {"role", "button"}}})}}}};
  }

  // Lists the ids front to back, which is the order in which they are evicted.
  std::vector<std::string> ledger_ids() {
    std::vector<std::string> out;
    const auto ledger = state_.ledger.lock();
    for (const SnapshotEntry& entry : *ledger) out.push_back(entry.id);
    return out;
  }
};

TEST_F(SnapshotLedgerTest, RecordingMovesAnIdAndItsNodesToTheBackAndKeepsTheLast64) {
  snapshot_ledger_record(state_, answer("a"), notepad());
  snapshot_ledger_record(state_, answer("b"), notepad());
  // Recording "a" again moves it behind "b" and replaces its run 41 with 52.
  snapshot_ledger_record(state_, answer("a"), notepad(52));
  EXPECT_EQ(ledger_ids(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(snapshot_ledger_find(state_, "a"), (SnapshotOwner{std::string(kNotepad), 52}));

  // With "b" and "a" these 63 ids make 65, one more than the limit. "b" is the oldest and goes,
  // which leaves "a" at the front.
  for (int i = 0; i < 63; ++i) snapshot_ledger_record(state_, answer(fmt_id(i)), notepad());
  EXPECT_EQ(state_.ledger.lock()->size(), kSnapshotLedgerLimit);
  EXPECT_EQ(ledger_ids().front(), "a");
  EXPECT_EQ(element_ref_lookup(state_, "@b:e1").error().sentence, kNotCurrent);
  EXPECT_EQ(state_.ref_nodes.lock()->size(), kSnapshotLedgerLimit);
  // The re-recorded snapshot's nodes stay as long as its ledger entry does.
  EXPECT_TRUE(element_ref_lookup(state_, "@a:e1").has_value());
  EXPECT_EQ(state_.ref_nodes.lock()->front().snapshot_id, "a");
  EXPECT_EQ(state_.ref_nodes.lock()->front().nodes.count("@a:e2"), 1u);

  // Answers without a string id record nothing.
  for (json::Value data : {json::Value::array(), json::Value{{"snapshot_id", 5}},
                           json::Value{{"tree", answer("x").at("tree")}}}) {
    snapshot_ledger_record(state_, data, notepad());
  }
  // The last id of the loop is still at the back, so none of the three answers added an entry.
  EXPECT_EQ(ledger_ids().back(), fmt_id(62));
}

TEST_F(SnapshotLedgerTest, SnapshotsRecordedAtOnceKeepTheLedgerAndTheNodesInOneOrder) {
  // Each snapshot's tree is wide enough that collecting its nodes takes a while.
  auto wide = [](const std::string& id) {
    json::Value children = json::Value::array();
    // These 398 children and the root give 399 nodes for each snapshot.
    for (int i = 2; i < 400; ++i) {
      children.push_back({{"ref_id", "@" + id + ":e" + std::to_string(i)}, {"role", "button"}});
    }
    return json::Value{{"snapshot_id", id},
                       {"tree", {{"ref_id", "@" + id + ":e1"}, {"children", std::move(children)}}}};
  };
  // A single round could miss the harmful interleaving, so it is repeated. Each round adds two
  // snapshots, so the queues are full after 32 rounds and later recordings evict as well.
  for (int round = 0; round < 200; ++round) {
    const json::Value first = wide("p" + std::to_string(round));
    const json::Value second = wide("q" + std::to_string(round));
    // Holds both threads until each has started, which makes their recordings likely to overlap.
    std::latch start(2);
    {
      // A jthread joins when it is destroyed, so leaving this block waits for both recordings
      // before the queues are read.
      std::jthread one([&] {
        start.arrive_and_wait();
        snapshot_ledger_record(state_, first, notepad());
      });
      std::jthread two([&] {
        start.arrive_and_wait();
        snapshot_ledger_record(state_, second, notepad());
      });
    }
    // The ids are copied out so that the node lock is released before ledger_ids takes the ledger
    // lock. Recording takes the ledger lock first, and nesting them the other way round here could
    // deadlock.
    std::vector<std::string> nodes;
    {
      const auto ref_nodes = state_.ref_nodes.lock();
      for (const SnapshotRefNodes& entry : *ref_nodes) nodes.push_back(entry.snapshot_id);
    }
    // Eviction takes the front of both: a different order would evict nodes of a snapshot the
    // ledger still honours.
    ASSERT_EQ(nodes, ledger_ids()) << "round " << round;
  }
}

TEST_F(SnapshotLedgerTest, NodesOfTreeAndMatchesMergeByRefId) {
  snapshot_ledger_record(state_, answer("a"), notepad());
  json::Value found = {{"snapshot_id", "a"},
                       {"matches", json::Value::array({{{"ref_id", "@a:e2"}, {"role", "link"}},
                                                       {{"ref_id", "@a:e3"}, {"role", "cell"}}})}};
  // The second answer has the same id but no tree. Its matches join the stored nodes: e2 changes
  // from button to link, e3 is new and e1 remains.
  snapshot_ledger_record(state_, found, notepad());
  {
    const auto ref_nodes = state_.ref_nodes.lock();
    ASSERT_EQ(ref_nodes->size(), 1u);
    const auto& nodes = ref_nodes->front().nodes;
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes.at("@a:e1").node.role, "window");
    EXPECT_EQ(nodes.at("@a:e2").node.role, "link");
    EXPECT_EQ(nodes.at("@a:e3").node.role, "cell");
  }

  // A person's stop empties the ledger and leaves the nodes.
  computer_stop_by_person(state_);
  // Stored nodes do not keep a reference current, since the lookup reads only the ledger.
  EXPECT_EQ(element_ref_lookup(state_, "@a:e1").error().sentence, kNotCurrent);
  EXPECT_EQ(state_.ref_nodes.lock()->size(), 1u);
}

TEST_F(SnapshotLedgerTest, OwnerCheckBindsARefToOneAppAndRun) {
  snapshot_ledger_record(state_, answer("a"), notepad());
  EXPECT_TRUE(element_ref_owner_check(state_, "@a:e1", notepad()).has_value());
  ResolvedApp other_case = notepad();
  other_case.id = "c:\\windows\\NOTEPAD.EXE";
  // e7 was never recorded and still passes, because ownership rests on the snapshot id. The app id
  // differs only in ASCII case.
  EXPECT_TRUE(element_ref_owner_check(state_, "@a:e7", other_case).has_value());
  EXPECT_EQ(element_ref_owner_check(state_, "@a:e1", notepad(52)).error().sentence, kOtherRun);
  // The run is 41 here too, so the different id has to fail the check by itself.
  ResolvedApp paint{"mspaint.exe", std::string(kPaint), std::string(kPaint), 41};
  EXPECT_EQ(element_ref_owner_check(state_, "@a:e1", paint).error().sentence, kOtherRun);
  EXPECT_EQ(element_ref_owner_check(state_, "a:e1", notepad()).error().sentence, kNotRef);
  EXPECT_EQ(element_ref_owner_check(state_, "@b:e1", notepad()).error().sentence, kNotCurrent);
}

TEST_F(SnapshotLedgerTest, ResolvingARefChecksAccessThenTheRunningInstance) {
  snapshot_ledger_record(state_, answer("a"), notepad());
  running({{41, "notepad.exe", std::string(kNotepad)}});
  const auto app = run_sync(element_ref_resolve(context_, "@a:e2"));
  ASSERT_TRUE(app.has_value()) << told(app.error());
  EXPECT_EQ(*app, notepad());

  // Closed and opened again: same id, another process.
  running({{52, "notepad.exe", std::string(kNotepad)}});
  // The ledger still holds the snapshot, so the failure comes from comparing run 41 with 52 after
  // the app was resolved.
  auto again = run_sync(element_ref_resolve(context_, "@a:e2"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().sentence, kOtherRun);

  // Emptied so that the final check sees only commands sent by the refused call.
  overlay_.commands.clear();
  agent_enabled(false);
  // Malformed text would give an invalid error if parsing came first, so kComputerOff shows that
  // access is checked before it.
  again = run_sync(element_ref_resolve(context_, "not a ref"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().reason.kind, GateKind::kComputerOff);
  EXPECT_TRUE(overlay_.commands.empty());
}

}  // namespace
}  // namespace tessary::computer
