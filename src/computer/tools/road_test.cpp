/*
 * Drives whole tool calls through computer_tools_call and checks the outcome, the answer text, the
 * helper processes started and the state left behind. The fixture runs an io_context on a thread
 * of its own; the test thread starts coroutines there and blocks on futures, while a plan of rules
 * set beforehand decides what the fake helper answers. Tests that stop, drop or recheck a call
 * first wait until the helper for it has really started, since they would otherwise race with it.
 * One test also calls desktop_command_run directly, without the road around it.
 */
#include "computer/tools/road.hpp"

#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/test_support.hpp"
#include "computer/desktop_runner.hpp"
#include "computer/identity.hpp"
#include "computer/overlay_runner.hpp"
#include "computer/tools/desktop_command.hpp"
#include "computer/tools/tools_test_support.hpp"
#include "support/fake_agent_desktop/fake_helper_plan.hpp"
#include "support/log_capture.hpp"

namespace tessary::computer {
namespace {

namespace asio = boost::asio;
using namespace testing;
using namespace std::chrono_literals;
using local_mcp::ComputerToolOutcome;

// The data goes in as it stands, so it must already be JSON text: ok("{}") gives
// {"ok":true,"data":{}}.
std::string ok(std::string_view data) { return R"({"ok":true,"data":)" + std::string(data) + "}"; }

// Builds one entry of the plan. The extra object, such as {"hang":true}, is the starting point and
// args and stdout are written into it afterwards, so they win over keys of the same name.
json::Value rule(std::vector<std::string> args, std::string stdout_text,
                 json::Value extra = json::Value::object()) {
  json::Value out = std::move(extra);
  out["args"] = args;
  out["stdout"] = std::move(stdout_text);
  return out;
}

// Calls through the road on an io_context of its own thread, with the fake helper behind the
// overlay runner and a "snapshot" body that runs "snapshot --app=<app>" and marks the acting
// agent.
class RoadTest : public ToolsFixture {
 protected:
  // The thread starts last, when the body and the runner are in place. The work guard already
  // exists by then, so io_.run() does not return for want of work before a test spawns its first
  // call.
  RoadTest() {
    plan({});
    ToolBody snapshot = [this](ToolCallContext& context, const json::Value& arguments,
                               const ToolOptions&) -> asio::awaitable<ToolAnswer> {
      const std::string app = arguments.value("app", "");
      // Set before the helper starts, so that a test which ends the call midway can check that the
      // record is cleared again.
      computer_set_acting(*context.state, ActingRecord{context.agent_id, app});
      std::vector<std::string> args = {"snapshot", "--app=" + app};
      auto data = co_await desktop_command_run(context, std::move(args));
      // The command's error becomes the body's own error unchanged; turning it into an outcome and
      // a text is left to the road.
      if (!data) co_return std::unexpected(std::move(data.error()));
      co_return tool_result_json(*data);
    };
    bodies_.set("snapshot", snapshot);
    // The overlay runner adds session and cursor commands of its own around those of the bodies,
    // which is why the tests that compare command lists filter the helper's runs.
    server_.runner = &overlay_;
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RoadTest() override {
    // Dropping the guard lets run() return once the remaining work is done; with the guard still
    // held, join() would wait forever. The join in turn must come before the members go, because
    // the thread still uses them.
    work_.reset();
    thread_.join();
  }

  // Puts the test's own rules ahead of two defaults: an answer to the session start, and a rule
  // with empty args that answers {"seen":true}. That last one serves a snapshot for which the test
  // gave no rule, so the narrower rules are listed before it.
  void plan(std::vector<json::Value> first) {
    json::Value rules = json::Value::array();
    for (auto& r : first) rules.push_back(std::move(r));
    rules.push_back(rule({"session", "start"}, ok(R"({"session_id":"S1","trace":"off"})")));
    rules.push_back(rule({}, ok(R"({"seen":true})")));
    plan_.set(json::Value{{"rules", rules}});
  }

  // Returns at once while the call runs on the io_ thread. The future yields the outcome, or
  // rethrows what the coroutine threw.
  std::future<ComputerToolOutcome> start(json::Value params) {
    return asio::co_spawn(io_, computer_tools_call(bodies_, server_, std::move(params)),
                          asio::use_future);
  }
  // Blocks the calling thread until the call is over, so it must not be used from a handler on
  // io_: that thread would wait for itself.
  ComputerToolOutcome run(json::Value params) { return start(std::move(params)).get(); }

  // The id is set apart from the arguments because it decides what counts as a repeat: two calls
  // with the same id are one action, even after the first has ended.
  SignedCall snapshot_of(std::string app, std::string call_id) {
    SignedCall out = call("snapshot", json::Value{{"app", std::move(app)}});
    out.call = std::move(call_id);
    return out;
  }

  // The pid of the helper's first run whose arguments hold `arg`, once it has started.
  std::optional<pid_t> helper_pid(const std::string& arg) {
    std::optional<pid_t> pid;
    // The helper starts some time after the call is spawned, so the recorded runs are polled for
    // up to 10 seconds. If no run matches, the result stays empty and the caller's ASSERT_TRUE
    // ends the test before the pid is used.
    async::testing::eventually(
        [&] {
          for (const json::Value& one : plan_.runs()) {
            for (const json::Value& a : one["argv"]) {
              // The whole argument has to match, so "--app=A" does not find a run with
              // "--app=App".
              if (a == arg) pid = one["pid"].get<pid_t>();
            }
          }
          return pid.has_value();
        },
        10s);
    return pid;
  }

  test::FakeHelperPlan plan_;
  // The order of these members matters: overlay_ refers to helper_ and work_ is made from io_, so
  // each is declared after what it uses. The thread is only assigned in the constructor body, when
  // all of them exist.
  HelperDesktopRunner helper_{dir_.path() / "computer-use",
                              std::filesystem::path(FAKE_AGENT_DESKTOP)};
  SessionOverlayRunner overlay_{helper_, state_};
  ToolBodies bodies_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

TEST_F(RoadTest, ARunCallAnswersWithTheToolResultAndClearsTheActingAgent) {
  const auto answer = run(params_of(snapshot_of("C:\\Apps\\Editor\\edit.exe", "call-a")));
  EXPECT_EQ(answer.outcome, "ok");
  // The label is just the file name at the end of the path that the call gave as its app.
  EXPECT_EQ(answer.app_label, "edit.exe");
  EXPECT_FALSE(answer.line_logged);
  EXPECT_EQ(result_text(answer.result), R"({"seen":true})");
  EXPECT_EQ(*state_.acting.lock(), std::nullopt);
  EXPECT_FALSE(state_.call_lock.is_locked());
  // Unlike the lock and the acting agent, the in-use record outlives the call.
  EXPECT_TRUE(state_.in_use.lock()->has_value());

  // The same call again was already claimed.
  const auto repeat = run(params_of(snapshot_of("C:\\Apps\\Editor\\edit.exe", "call-a")));
  // The first call succeeded and is long over, yet its claim still stands, so the repeat is
  // refused rather than run or answered from the earlier result.
  EXPECT_EQ(repeat.outcome, "refused");
  EXPECT_EQ(result_text(repeat.result),
            "This action was already sent to the computer. Take a fresh snapshot to see whether it "
            "happened before trying again.");
}

TEST_F(RoadTest, CallsThatStopBeforeTheLock) {
  test::LogCapture log({std::string("app_lib::computer::tools")});
  json::Value unsigned_call = params_of(snapshot_of("x", "call-u"));
  // The app is changed after params_of has built the call, so the arguments no longer agree with
  // the ones the call was made for.
  unsigned_call["arguments"]["app"] = "changed";
  const auto refused = run(unsigned_call);
  EXPECT_EQ(refused.outcome, "refused");
  EXPECT_TRUE(refused.line_logged);
  EXPECT_EQ(result_text(refused.result),
            "This device could not confirm this request came through Tessary, so nothing ran.");

  const auto unknown = run(params_of(call("snapshots")));
  EXPECT_EQ(unknown.outcome, "unknown_tool");
  EXPECT_EQ(result_text(unknown.result), "snapshots is not one of this server's tools.");
  // A condition no tool of that name could take is named first, as for a known tool.
  const auto unknown_until =
      run(params_of(call("snapshots", json::Value{{"until", {{"text", "Done"}}}})));
  EXPECT_EQ(unknown_until.outcome, "unknown_tool");
  EXPECT_EQ(result_text(unknown_until.result),
            "snapshots does not take until or until_gone. Take a screenshot or read the state "
            "after it.");

  // The name act is known, but bodies_ holds a body for snapshot alone. That makes the outcome
  // "failed" and not "unknown_tool" as for snapshots above.
  const auto missing = run(params_of(call("act", json::Value{{"ref", "@s1:e1"}})));
  EXPECT_EQ(missing.outcome, "failed");
  EXPECT_EQ(result_text(missing.result), "act is not available in this build.");

  // With the agent off the answer is the gate's own sentence. The empty run list below then shows
  // that none of the five calls reached the helper, not even for a session start.
  agent_enabled(false);
  const auto off = run(params_of(snapshot_of("x", "call-off")));
  EXPECT_EQ(off.outcome, "refused");
  EXPECT_EQ(result_text(off.result), computer_gate_message(GateReason::plain(GateKind::kAgentOff)));
  EXPECT_TRUE(plan_.runs().empty());
  // Five calls give one line: the road logs the refused call itself, which is what line_logged
  // reports, and writes a dash where the app would be.
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "INFO app_lib::computer::tools: computer: tool=snapshot app=- outcome=refused ms=0"}));
}

TEST_F(RoadTest, StopEndsTheWaitingCallAndTheRunningOne) {
  // The helper never answers for A, so that call keeps the lock until it is stopped and B has to
  // queue behind it.
  plan({rule({"snapshot", "--app=A"}, ok("{}"), json::Value{{"hang", true}})});
  auto a = start(params_of(snapshot_of("A", "call-a")));
  const auto pid = helper_pid("--app=A");
  ASSERT_TRUE(pid);
  auto b = start(params_of(snapshot_of("B", "call-b")));
  // The stop may only come once B is really in the queue. Without this wait it could arrive before
  // B does, and the test would no longer cover a waiting call.
  ASSERT_TRUE(
      async::testing::eventually([&] { return state_.call_lock.waiter_count() == 1; }, 10s));
  EXPECT_EQ(b.wait_for(50ms), std::future_status::timeout);

  // One stop ends both calls, but with different texts: B was still waiting for its turn, while A
  // had a command running.
  computer_stop_by_person(state_);
  const auto b_answer = b.get();
  const auto a_answer = a.get();
  EXPECT_EQ(b_answer.outcome, "stopped");
  EXPECT_EQ(result_text(b_answer.result), kStoppedWaiting);
  EXPECT_EQ(a_answer.outcome, "stopped");
  EXPECT_EQ(result_text(a_answer.result), kStoppedRunning);
  // Signal 0 delivers nothing and only asks whether the process exists. It is polled because the
  // helper may vanish a little later than the answer arrives.
  EXPECT_TRUE(async::testing::eventually([&] { return ::kill(*pid, 0) != 0; }, 10s));
  EXPECT_FALSE(state_.call_lock.is_locked());
  EXPECT_EQ(*state_.acting.lock(), std::nullopt);
  // B was stopped in the queue, so no helper run may carry its app, which would stand last among
  // the arguments.
  for (const json::Value& one : plan_.runs()) {
    EXPECT_NE(one["argv"].back(), "--app=B");
  }
}

TEST_F(RoadTest, APolicyChangeRechecksTheRunningCall) {
  // Slow answers after 400 ms, which leaves time to bump the signal while it runs. Stuck never
  // answers, so only the recheck can end it.
  plan({rule({"snapshot", "--app=Slow"}, ok(R"({"slow":1})"), json::Value{{"sleep_ms", 400}}),
        rule({"snapshot", "--app=Stuck"}, ok("{}"), json::Value{{"hang", true}})});
  auto allowed = start(params_of(snapshot_of("Slow", "call-1")));
  ASSERT_TRUE(helper_pid("--app=Slow"));
  // Nothing in the policy has changed, so the recheck lets the call go on and its own answer comes
  // back.
  state_.policy_signal.bump();
  const auto finished = allowed.get();
  EXPECT_EQ(finished.outcome, "ok");
  EXPECT_EQ(result_text(finished.result), R"({"slow":1})");

  auto stuck = start(params_of(snapshot_of("Stuck", "call-2")));
  const auto pid = helper_pid("--app=Stuck");
  ASSERT_TRUE(pid);
  // The agent is switched off before the bump, because the recheck that the bump sets off has to
  // find the new policy.
  agent_enabled(false);
  state_.policy_signal.bump();
  const auto refused = stuck.get();
  EXPECT_EQ(refused.outcome, "refused");
  EXPECT_EQ(result_text(refused.result),
            computer_gate_message(GateReason::plain(GateKind::kAgentOff)));
  EXPECT_TRUE(async::testing::eventually([&] { return ::kill(*pid, 0) != 0; }, 10s));
  EXPECT_FALSE(state_.call_lock.is_locked());
}

TEST_F(RoadTest, ADroppedExchangeLeavesNothingBehind) {
  plan({rule({"snapshot", "--app=A"}, ok("{}"), json::Value{{"hang", true}})});
  asio::cancellation_signal drop;
  // Binding the slot ties the signal to this one coroutine, and the future reports the
  // cancellation as an exception.
  auto dropped = asio::co_spawn(
      io_, computer_tools_call(bodies_, server_, params_of(snapshot_of("A", "call-d"))),
      asio::bind_cancellation_slot(drop.slot(), asio::use_future));
  const auto pid = helper_pid("--app=A");
  ASSERT_TRUE(pid);
  // A cancellation signal is not thread-safe, so it is emitted on the thread that runs the
  // coroutine and not from the test thread.
  asio::post(io_, [&] { drop.emit(asio::cancellation_type::terminal); });
  EXPECT_ANY_THROW(dropped.get());
  EXPECT_TRUE(async::testing::eventually([&] { return ::kill(*pid, 0) != 0; }, 10s));
  EXPECT_FALSE(state_.call_lock.is_locked());
  EXPECT_EQ(*state_.acting.lock(), std::nullopt);
  // The lock and the acting agent are given back, but the claim stays: the command had already
  // started, so the same call must still count as sent.
  EXPECT_EQ(state_.claims.lock()->ledger.size(), 1u);
}

TEST_F(RoadTest, HelperFailuresBecomeTextsAndLogTheirCode) {
  // The rule names only "snapshot" and still answers a run that also has "--app=A", so a rule's
  // args need not be the whole command line.
  plan({rule({"snapshot"}, R"({"ok":false,"error":{"code":"no such app!","message":"Gone"}})")});
  test::LogCapture log({std::string("app_lib::computer::tools")});
  const auto failed = run(params_of(snapshot_of("A", "call-f")));
  EXPECT_EQ(failed.outcome, "sidecar_error");
  EXPECT_TRUE(result_text(failed.result).starts_with("Gone (no such app!) This may have reached"));
  // The helper's code, "no such app!", appears word for word in the answer, while the log line has
  // "other" in its place.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARN app_lib::computer::tools: computer: tool=snapshot sidecar "
                             "code=other"}));
}

TEST_F(RoadTest, ClaimsOnlyChangingCommandsAndOncePerCall) {
  ToolBody three = [](ToolCallContext& context, const json::Value&,
                      const ToolOptions&) -> asio::awaitable<ToolAnswer> {
    // Four commands run within one call, and the ledger must hold a single entry afterwards: the
    // claim belongs to the call, not to each command.
    for (const char* command : {"list-apps", "snapshot", "click", "find"}) {
      std::vector<std::string> args = {command};
      auto ran = co_await desktop_command_run(context, std::move(args));
      if (!ran) co_return std::unexpected(std::move(ran.error()));
    }
    co_return tool_result_json(json::Value{{"done", true}});
  };
  bodies_.set("find", three);
  const std::filesystem::path file = dir_.path() / "computer-use-calls.json";
  const auto answer = run(params_of(call("find")));
  EXPECT_EQ(answer.outcome, "ok");
  EXPECT_EQ(state_.claims.lock()->ledger.size(), 1u);
  std::vector<std::string> commands;
  for (const json::Value& one : plan_.runs()) {
    // The session start and the cursor label are the overlay's own.
    const std::string last = one["argv"].back().get<std::string>();
    // This body's commands end in a plain word, while the overlay's own end in an option, so the
    // last argument is enough to tell them apart.
    if (!last.starts_with("--")) commands.push_back(last);
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"list-apps", "snapshot", "click", "find"}));

  // Without a claim nothing is recorded; the list commands run while nothing can be recorded.
  ComputerState unloaded(environment());
  // The copy keeps the fixture's runner but points at the fresh state. Only the book is carried
  // over, so the policy is the same while the claims stay as constructed.
  ToolCallContext bare = server_;
  bare.state = &unloaded;
  bare.agent_id = std::string(kAgent);
  *unloaded.book.lock() = *state_.book.lock();
  auto list = asio::co_spawn(io_, desktop_command_run(bare, {"list-displays"}), asio::use_future);
  EXPECT_TRUE(list.get());
  auto unclaimed = asio::co_spawn(io_, desktop_command_run(bare, {"click"}), asio::use_future);
  EXPECT_TRUE(unclaimed.get());
  CallClaim claim;
  claim.call = "c";
  claim.stamped_at = unloaded.started_at;
  // Both earlier runs are over by now, so changing the context cannot race with the io_ thread. It
  // holds a bare pointer, so the claim has to live until the last future is ready.
  bare.claim = &claim;
  auto refused = asio::co_spawn(io_, desktop_command_run(bare, {"snapshot"}), asio::use_future);
  const auto outcome = refused.get();
  ASSERT_FALSE(outcome);
  // A call that has a claim which cannot be recorded is refused instead of run, and leaves no
  // entry behind. The click above ran because it had no claim to record.
  EXPECT_EQ(outcome.error().reason.kind, GateKind::kCouldNotRecord);
  EXPECT_TRUE(unloaded.claims.lock()->ledger.empty());
}

// The built-in bodies through the whole road, with the fake helper as the helper: a snapshot
// of an app resolved by id, then a get of one of its refs.
TEST_F(RoadTest, BuiltInBodiesReadAnAppAndOneOfItsElements) {
  bodies_ = computer_tool_bodies();
  FakeAppIdentityReader identities;
  // Pid 41 from the list-apps answer leads to this path. The call asks for it as
  // c:\windows\NOTEPAD.exe and still finds it, so letter case does not count.
  identities.processes[41] = "C:\\Windows\\notepad.exe";
  server_.identity = &identities;
  plan({rule({"list-apps"}, ok(R"({"apps":[{"pid":41,"name":"notepad.exe"}]})")),
        rule({"snapshot"}, ok(R"({"snapshot_id":"s1","tree":{"ref_id":"@s1:e2","role":"edit"}})")),
        rule({"get"}, ok(R"({"value":"hello"})"))});
  const auto snapshot = run(params_of(snapshot_of("c:\\windows\\NOTEPAD.exe", "call-s")));
  EXPECT_EQ(snapshot.outcome, "ok") << result_text(snapshot.result);
  EXPECT_EQ(result_text(snapshot.result),
            R"({"snapshot_id":"s1","tree":{"ref_id":"@s1:e2","role":"edit"}})");
  SignedCall get = call("get", json::Value{{"ref", "@s1:e2"}, {"property", "value"}});
  get.call = "call-g";
  const auto value = run(params_of(get));
  EXPECT_EQ(value.outcome, "ok") << result_text(value.result);
  EXPECT_EQ(result_text(value.result), R"({"value":"hello"})");
  std::vector<std::string> commands;
  for (const json::Value& one : plan_.runs()) {
    const json::Value& argv = one["argv"];
    std::string line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
      const std::string arg = argv[i].get<std::string>();
      // The session option comes from the overlay. Without it each line shows just what the body
      // asked for, joined with single spaces.
      if (arg.starts_with("--session=")) continue;
      line += (line.empty() ? "" : " ") + arg;
    }
    // The cursor session's own commands are left out.
    if (!line.starts_with("session") && !line.starts_with("cursor-overlay")) {
      commands.push_back(line);
    }
  }
  // The app is looked up again for the get, hence a list-apps before each of the two commands. The
  // "--" ends the options, so the ref after it is read as a plain argument.
  EXPECT_EQ(commands, (std::vector<std::string>{
                          "list-apps", "snapshot --app=notepad.exe -i --compact --timeout-ms=15000",
                          "list-apps", "get --property=value -- @s1:e2"}));
}

}  // namespace
}  // namespace tessary::computer
