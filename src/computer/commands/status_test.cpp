/*
 * Drives the status command against a planned helper and real processes, and checks the JSON it
 * returns. Each test has its own probe cell on the fixture's clock, so a snapshot ages only when a
 * test advances that clock. Counting the helper's "list-apps" runs shows whether a snapshot was
 * reused or a new probe was taken.
 */
#include "computer/commands/status.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/test_support.hpp"
#include "base/json/reader.hpp"
#include "computer/commands/commands_test_support.hpp"
#include "local_mcp/relay_records.hpp"
#include "local_mcp/store.hpp"
#include "platform/device_name.hpp"

namespace tessary::computer {
namespace {

using namespace std::chrono_literals;
using testing::CommandsFixture;
using testing::helper_data;
using testing::helper_error;

class StatusTest : public CommandsFixture {
 protected:
  // Uses the fixture's computer state unless a test passes another one. After a failure it returns
  // an empty string, so the comparison in the test fails as well.
  std::string status(bool fresh, ComputerState* state = nullptr) {
    auto outcome = block_on(computer_status_run(cell_, fresh, state ? *state : *computer_,
                                                mcp_.get(), gateway_.get(), identity_));
    EXPECT_TRUE(outcome.has_value());
    return outcome ? outcome->json_text : std::string();
  }
  json::Value status_value(bool fresh) { return *json::parse(status(fresh)); }

  void store_record(local_mcp::ServerRecord record) {
    block_on(local_mcp::local_mcp_store_load(*mcp_));
    // The lambda captures nothing and takes its inputs as parameters. The coroutine frame then
    // owns the record, and nothing depends on the lifetime of the temporary lambda.
    block_on([](local_mcp::LocalMcpState& mcp,
                local_mcp::ServerRecord record) -> boost::asio::awaitable<void> {
      auto servers = co_await mcp.servers.write();
      servers->push_back(std::move(record));
    }(*mcp_, std::move(record)));
  }

  ProbeCell cell_{clock_};
  LinuxAppIdentityReader identity_;
};

TEST_F(StatusTest, WithoutTheHelperNothingIsProbedAndTheReplyIsEmpty) {
  ComputerState missing(computer_environment(dir_ / "no-helper.exe"));
  // The name depends on the machine running the test, so the expected text is built from the same
  // call the command makes.
  const std::optional<std::string> device = platform::device_display_name();
  std::string device_json = "null";
  if (device) device_json = json::to_json(json::Value(*device));
  EXPECT_EQ(status(false, &missing),
            R"({"available":false,"signedIn":false,"enabled":false,"connected":false,)"
            R"("online":false,"connectedOrgId":null,"apps":[],"appsReadable":false,)"
            R"("appsNote":null,"appsAmbiguous":[],"permissions":null,"saved":true,"deviceName":)" +
                device_json + R"(,"acting":null,"anyApp":false,"allowed":[]})");
  // A missing helper leaves the cell empty, so no made-up snapshot is there for a later call to
  // reuse.
  EXPECT_FALSE(cell_.copy().has_value());
  EXPECT_EQ(runs_of("list-apps"), 0u);
}

TEST_F(StatusTest, ProbeListsForegroundAppsSortedWithBlockedAndAmbiguousNames) {
  const auto& zed = run_app("zed");
  const auto& editor1 = run_app("editor");
  const auto& editor2 = run_app("editor");
  const auto& keepass = run_app("keepass.exe");
  const auto& other = run_app("Editor.exe", "other");
  // Only the first four entries can be listed. Each of the others fails one need: foreground, a
  // live process, a numeric pid, a text name, a presentation, or being an object at all.
  json::Value apps = json::Value::array({
      {{"name", "Zed"}, {"pid", zed.pid()}, {"presentation", "foreground"}},
      {{"name", "editor"}, {"pid", editor1.pid()}, {"presentation", "foreground"}},
      {{"name", "editor"}, {"pid", editor2.pid()}, {"presentation", "foreground"}},
      {{"name", "KeePass"}, {"pid", keepass.pid()}, {"presentation", "foreground"}},
      {{"name", "Editor.EXE"}, {"pid", other.pid()}, {"presentation", "background"}},
      {{"name", "gone"}, {"pid", 0}, {"presentation", "foreground"}},
      {{"name", "text pid"}, {"pid", "12"}, {"presentation", "foreground"}},
      {{"name", 5}, {"pid", zed.pid()}, {"presentation", "foreground"}},
      {{"name", "no presentation"}, {"pid", zed.pid()}},
      "not an object",
  });
  // One permission is well formed, one has a state that is not text and one is not an object, so
  // the last two must read "unknown".
  plan_helper(apps, std::nullopt,
              {{"accessibility", {{"state", "granted"}}},
               {"screen_recording", {{"state", 3}}},
               {"automation", "denied"}});
  sign_in(testing::kPersonA, "org-1");
  const json::Value reply = status_value(false);
  // The two "editor" processes share an executable path and so leave one entry. The order ignores
  // case: editor, KeePass, Zed.
  EXPECT_EQ(json::to_json(reply["apps"]),
            json::to_json(json::Value::array({
                {{"id", editor1.path}, {"name", "editor"}, {"state", "not_allowed"}},
                {{"id", keepass.path}, {"name", "KeePass"}, {"state", "blocked"}},
                {{"id", zed.path}, {"name", "Zed"}, {"state", "not_allowed"}},
            })));
  // The background "Editor.EXE" counts here although it is not listed. All three names share the
  // key "editor", and the first in lower-case order stands for them.
  EXPECT_EQ(json::to_json(reply["appsAmbiguous"]), R"(["editor"])");
  EXPECT_EQ(reply["appsReadable"], true);
  EXPECT_EQ(reply["appsNote"], nullptr);
  // The parsed value gives its keys back sorted, while the written reply has screenRecording
  // before automation.
  EXPECT_EQ(json::to_json(reply["permissions"]),
            R"({"accessibility":"granted","automation":"unknown","screenRecording":"unknown"})");
  EXPECT_EQ(reply["signedIn"], true);
  EXPECT_EQ(reply["enabled"], false);
}

TEST_F(StatusTest, NamesDifferingInCaseAndExeAreBothListedAndOneIsAmbiguous) {
  const auto& first = run_app("notes");
  const auto& second = run_app("Notes.exe", "other");
  plan_helper(json::Value::array({
      {{"name", "Notes.exe"}, {"pid", second.pid()}, {"presentation", "foreground"}},
      {{"name", "notes"}, {"pid", first.pid()}, {"presentation", "foreground"}},
  }));
  const json::Value reply = status_value(false);
  ASSERT_EQ(reply["apps"].size(), 2u);
  // Both names have the key "notes". "notes" sorts before "notes.exe", so it is the one reported
  // although the helper listed it second. The paths differ, which is why two apps remain.
  EXPECT_EQ(json::to_json(reply["appsAmbiguous"]), R"(["notes"])");
}

TEST_F(StatusTest, RefusedListsAreUnreadableAndOnlyTheIntegrityRefusalIsElevated) {
  struct Case {
    std::string answer;
    json::Value note;
  };
  // After the real integrity refusal, each case changes one thing: the case of the phrase, the
  // error code, data whose "apps" is no list, and an answer that is not JSON.
  const std::vector<Case> cases = {
      {helper_error("PERM_DENIED", "runs at a higher integrity level than the desktop"),
       "elevated"},
      {helper_error("PERM_DENIED", "higher Integrity Level"), nullptr},
      {helper_error("OTHER", "integrity level"), nullptr},
      {helper_data({{"apps", "none"}}), nullptr},
      {"not json", nullptr},
  };
  for (const Case& c : cases) {
    plan_helper({}, c.answer);
    // Longer than the five-second reuse, so each case gets a probe of its own instead of the
    // answer to the one before.
    clock_.advance(10s);
    const json::Value reply = status_value(false);
    EXPECT_EQ(reply["appsReadable"], false) << c.answer;
    EXPECT_EQ(reply["appsNote"], c.note) << c.answer;
    EXPECT_EQ(reply["apps"], json::Value::array()) << c.answer;
  }
}

TEST_F(StatusTest, SnapshotsAreReusedForFiveSecondsUnlessFreshIsAsked) {
  plan_helper(json::Value::array());
  status(false);
  EXPECT_EQ(runs_of("list-apps"), 1u);
  EXPECT_EQ(runs_of("permissions"), 1u);
  // One millisecond short of the limit, so the snapshot still counts; the next millisecond brings
  // its age to exactly 5 s and forces a second probe.
  clock_.advance(4999ms);
  status(false);
  EXPECT_EQ(runs_of("list-apps"), 1u);
  clock_.advance(1ms);
  status(false);
  EXPECT_EQ(runs_of("list-apps"), 2u);
  // Without this step the snapshot's time would equal the start of the fresh call, and it would be
  // accepted without a third run.
  clock_.advance(1s);
  status(true);
  EXPECT_EQ(runs_of("list-apps"), 3u);
}

TEST_F(StatusTest, WhileAProbeRunsOnlyFreshCallersWaitForIt) {
  // An old snapshot, marked by its ambiguous name.
  AppsProbe old;
  old.taken_at = clock_.steady_now();
  old.ambiguous = {"old"};
  cell_.store(old);
  // Makes the marked snapshot far too old for normal reuse, so only the rule for a busy gate can
  // explain its return below.
  clock_.advance(1h);
  plan_helper(json::Value::array(), std::nullopt, json::Value::object(), 2000);

  auto first =
      async::testing::start(runtime_.make_strand(), [this]() -> boost::asio::awaitable<void> {
        auto outcome = co_await computer_status_run(cell_, true, *computer_, mcp_.get(),
                                                    gateway_.get(), identity_);
        EXPECT_TRUE(outcome.has_value());
      });
  // Once the helper has been started, the first call is known to hold the gate, which the next
  // step depends on.
  ASSERT_TRUE(async::testing::eventually([&] { return runs_of("list-apps") == 1; }, 10s));

  // The probe holds the gate: a caller without "fresh" answers with the hour-old snapshot.
  const json::Value quick = status_value(false);
  EXPECT_EQ(json::to_json(quick["appsAmbiguous"]), R"(["old"])");
  EXPECT_FALSE(first->done());

  // A fresh caller that began after the probe waits for the permit, then probes again.
  clock_.advance(1ms);
  // The millisecond just added puts this call's start after the running probe's time. At equal
  // times that probe's snapshot would count as fresh, and there would be no second run.
  const json::Value fresh = status_value(true);
  EXPECT_TRUE(async::testing::eventually([&] { return first->done(); }, 10s));
  EXPECT_EQ(runs_of("list-apps"), 2u);
  EXPECT_EQ(fresh["appsAmbiguous"], json::Value::array());
  // Both callers have given the permit back, so the gate can admit the next probe.
  EXPECT_EQ(cell_.gate().available(), 1u);
}

TEST_F(StatusTest, ConnectedOnlyForTheSignedInPersonsRegisteredRecord) {
  plan_helper(json::Value::array());
  local_mcp::ServerRecord record;
  record.id = std::string(kBuiltinComputerId);
  record.url = "builtin://computer";
  record.transport = local_mcp::ServerTransport::kBuiltIn;
  record.connection_id = "dc-1";
  record.human_id = std::string(testing::kPersonA);
  record.org_id = "org-1";
  store_record(record);
  block_on([](local_mcp::LocalMcpState& mcp) -> boost::asio::awaitable<void> {
    auto guard = co_await mcp.relay_connected->mutex.lock();
    // The relay counts as connected from the outset, so each false "online" below comes from the
    // person check alone.
    mcp.relay_connected->value = true;
  }(*mcp_));

  json::Value reply = status_value(false);
  EXPECT_EQ(reply["connected"], false);
  EXPECT_EQ(reply["online"], false);
  EXPECT_EQ(reply["connectedOrgId"], nullptr);

  // The clock stands still from here on, so the desktop snapshot is reused. The changed replies
  // show that the identity is read again on each call.
  sign_in(testing::kPersonA, "org-1");
  reply = status_value(false);
  EXPECT_EQ(reply["connected"], true);
  EXPECT_EQ(reply["online"], true);
  EXPECT_EQ(reply["connectedOrgId"], "org-1");

  // The organisation is the same but the record still names person A, so sharing an organisation
  // is not enough to be connected.
  sign_in(testing::kPersonB, "org-1");
  reply = status_value(false);
  EXPECT_EQ(reply["connected"], false);
  EXPECT_EQ(reply["online"], false);
}

}  // namespace
}  // namespace tessary::computer
