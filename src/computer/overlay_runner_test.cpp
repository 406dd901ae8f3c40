/*
 * Drives the overlay runner against a fake helper process that answers from a list of rules, then
 * checks the argument lists the helper received, the log lines written and the session state left
 * behind. Commands run as coroutines on an io_context served by a fixture thread, while the test
 * thread waits on futures. A rule has to be planned before the command that needs it. Some tests
 * delete the helper's log after a first command, so that the argument lists they compare start
 * from empty.
 */
#include "computer/overlay_runner.hpp"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/manual_clock.hpp"
#include "base/async/test_support.hpp"
#include "computer/session_end.hpp"
#include "support/fake_agent_desktop/fake_helper_plan.hpp"
#include "support/log_capture.hpp"

namespace tessary::computer {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The argument is pasted in unescaped, so it must already be JSON text: ok("null") gives
// {"ok":true,"data":null}.
std::string ok(std::string_view data) { return R"({"ok":true,"data":)" + std::string(data) + "}"; }
std::string failed(std::string_view code) {
  return R"({"ok":false,"error":{"code":")" + std::string(code) + R"(","message":"m"}})";
}

// A rule of the fake helper's plan: runs whose arguments begin with `args` answer `stdout`.
json::Value rule(Args args, std::string stdout_text, json::Value extra = json::Value::object()) {
  // `extra` goes in first, so keys such as "sleep_ms" or "hang" sit beside "args" and "stdout",
  // and those two win over keys of the same name.
  json::Value out = extra;
  out["args"] = json::Value::array();
  for (auto& arg : args) out["args"].push_back(arg);
  out["stdout"] = std::move(stdout_text);
  return out;
}

// The overlay runner over the fake helper, on an io_context run by a thread of its own; the
// label limit runs on a manual clock.
class OverlayRunnerTest : public ::testing::Test {
 protected:
  OverlayRunnerTest() {
    plan({});
    // The work guard keeps run() from returning while no coroutine is queued, so this one thread
    // serves the whole test.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~OverlayRunnerTest() override {
    // Without the guard run() returns once the outstanding work is done. The join has to come
    // before the members go away, because the coroutines use them; a coroutine that never ended
    // would block here.
    work_.reset();
    thread_.join();
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  // The plan: `first` rules, then a start of session "S1" with tracing off, labels and ends
  // that succeed, and every other command answering {"x":1}.
  void plan(std::vector<json::Value> first) {
    json::Value rules = json::Value::array();
    // The test's own rules go ahead of the defaults, which lets them replace the answer for the
    // same arguments.
    for (auto& r : first) rules.push_back(std::move(r));
    rules.push_back(rule({"session", "start"}, ok(R"({"session_id":"S1","trace":"off"})")));
    // Recorded label and end runs begin with "--session=...", yet these rules match them without
    // naming it, so a plan need not know the session id here.
    rules.push_back(rule({"cursor-overlay"}, ok("null")));
    rules.push_back(rule({"session", "end"}, ok("null")));
    // An empty list begins every command, so this rule has to stay last.
    rules.push_back(rule({}, ok(R"({"x":1})")));
    plan_.set(json::Value{{"rules", rules}});
  }

  std::future<RunOutcome> start_run(Args args, OverlayRunner* overlay = nullptr) {
    OverlayRunner* target = overlay != nullptr ? overlay : &overlay_;
    // The lambda owns the arguments and co_spawn keeps it until the coroutine ends, so they stay
    // valid for the whole run.
    return asio::co_spawn(
        io_,
        [target, args = std::move(args)]() -> asio::awaitable<RunOutcome> {
          co_return co_await target->run(args);
        },
        asio::use_future);
  }
  // Blocks the calling thread, so it must be called from the test thread: on the io_context's only
  // thread it would wait for itself.
  RunOutcome run(Args args) { return start_run(std::move(args)).get(); }

  std::future<void> start_label(std::string text) {
    return asio::co_spawn(io_, overlay_.show_label(std::move(text)), asio::use_future);
  }

  // The argument lists of the helper's runs so far, in order.
  std::vector<Args> argvs() const {
    // Built from the helper's log each time, so removing plan_.log_path() makes the list start
    // again from empty.
    std::vector<Args> out;
    for (const json::Value& run : plan_.runs()) {
      out.push_back(run["argv"].get<Args>());
    }
    return out;
  }

  // Returns a copy, so the lock is let go before the caller looks at the state.
  OverlaySession session() { return *state_.overlay_session.lock(); }

  test::FakeHelperPlan plan_;
  // Members are initialised in declaration order: `home_` must precede `helper_`, which takes it,
  // and `overlay_` must follow the helper, state and clock it is given.
  fs::path home_ = [] {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "tessary-overlay-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  ComputerState state_{ComputerEnvironment{}};
  HelperDesktopRunner helper_{home_, fs::path(FAKE_AGENT_DESKTOP)};
  async::ManualClock clock_;
  SessionOverlayRunner overlay_{helper_, state_, &clock_};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

const Args kStart = {"session", "start", "--no-trace", "--cursor", "--name=Tessary"};
// The label sent right after a start; unlike those from `show_label` it carries no
// "--max-words=8".
const Args kFirstLabel = {"--session=S1", "cursor-overlay", "enable", "--label=Tessary"};

TEST_F(OverlayRunnerTest, ListingStartsNothingAndTheFirstToolCommandStartsTheSession) {
  for (const Args& args : {Args{}, Args{"list-apps"}, Args{"list-windows", "--all"},
                           Args{"session", "list"}, Args{"cursor-overlay", "disable"}}) {
    run(args);
  }
  // One helper run for each of the five commands, so neither a start nor a label was slipped in.
  EXPECT_EQ(argvs().size(), 5u);
  EXPECT_EQ(session().phase, OverlayPhase::kNotStarted);

  EXPECT_EQ(run({"snapshot", "--app=Notes"}), RunOutcome(json::Value{{"x", 1}}));
  EXPECT_EQ(run({"list-apps"}), RunOutcome(json::Value{{"x", 1}}));
  const std::vector<Args> runs = argvs();
  // Five runs from the loop, then the start, the first label, the snapshot and the listing make
  // nine.
  ASSERT_EQ(runs.size(), 9u);
  EXPECT_EQ(runs[5], kStart);
  EXPECT_EQ(runs[6], kFirstLabel);
  EXPECT_EQ(runs[7], (Args{"--session=S1", "snapshot", "--app=Notes"}));
  EXPECT_EQ(runs[8], (Args{"--session=S1", "list-apps"}));  // an active session is always used
  EXPECT_EQ(session().phase, OverlayPhase::kActive);
  EXPECT_EQ(*state_.overlay_label.lock(), "Tessary");
}

TEST_F(OverlayRunnerTest, AnUnusableStartSwitchesTheOverlayOffUntilTheNextTake) {
  struct Case {
    std::string start;  // the start's answer
    // The code expected in the warning.
    std::string word;
  };
  // A failure code is logged as it stands when it has up to 48 capitals, digits or underscores.
  // The 48 and 49 letter cases sit on both sides of that limit; lower case or a space also turns
  // the code into "other".
  const Case cases[] = {
      {ok(R"({"session_id":"a b","trace":"off"})"), "unusable"},
      {ok(R"({"session_id":7,"trace":"off"})"), "unusable"},
      {ok("null"), "unusable"},
      {failed("UPPER_9"), "UPPER_9"},
      {failed(std::string(48, 'A')), std::string(48, 'A')},
      {failed(std::string(49, 'A')), "other"},
      {failed("lower"), "other"},
      {failed("A B"), "other"},
      {"not json", "device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    // Each case compares the full list of runs, so those of the previous case have to go.
    fs::remove(plan_.log_path());
    plan({rule({"session", "start"}, c.start)});
    test::LogCapture log({std::string(kLogTarget)});
    EXPECT_EQ(run({"snapshot"}), RunOutcome(json::Value{{"x", 1}}));
    EXPECT_EQ(run({"click"}), RunOutcome(json::Value{{"x", 1}}));
    // One start for two commands: once the overlay is off, "click" does not try again, and both
    // commands run without a session.
    EXPECT_EQ(argvs(), (std::vector<Args>{kStart, {"snapshot"}, {"click"}}));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "WARN app_lib::computer: computer: cursor overlay off code=" + c.word});
    EXPECT_EQ(session().phase, OverlayPhase::kOff);
    // Takes the state out of kOff, without which the next case would never send its start.
    overlay_session_take(state_);
  }
}

TEST_F(OverlayRunnerTest, AHelperThatCannotRunIsADeviceFailure) {
  HelperDesktopRunner missing(home_, home_ / "no-such-helper");
  // A second runner on the fixture's state, so session() still shows its effect. Both locals
  // outlive the coroutine because get() waits for it.
  SessionOverlayRunner overlay(missing, state_, &clock_);
  test::LogCapture log({std::string(kLogTarget)});
  // The caller sees the kind of failure, while the log has only "device", the same word as for an
  // answer that is not JSON.
  EXPECT_EQ(start_run({"snapshot"}, &overlay).get(), RunOutcome(RunFailureKind::kMissing));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "WARN app_lib::computer: computer: cursor overlay off code=device"});
  EXPECT_EQ(session().phase, OverlayPhase::kOff);
}

TEST_F(OverlayRunnerTest, ATracedSessionIsEndedAtOnce) {
  plan({rule({"session", "start"}, ok(R"({"session_id":"T1","trace":"on"})"))});
  test::LogCapture log({std::string(kLogTarget)});
  run({"snapshot"});
  // T1 is a usable id, but with tracing on the session is ended before the command runs, and the
  // command then goes out without "--session".
  EXPECT_EQ(argvs(), (std::vector<Args>{
                         kStart, {"--session=T1", "session", "end", "--", "T1"}, {"snapshot"}}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "WARN app_lib::computer: computer: cursor overlay off code=traced"});
  EXPECT_EQ(session().phase, OverlayPhase::kOff);
}

TEST_F(OverlayRunnerTest, AFailedFirstLabelKeepsTheSessionButNoLabel) {
  plan({rule({"cursor-overlay"}, failed("NO_OVERLAY"))});
  test::LogCapture log({std::string(kLogTarget)});
  run({"snapshot"});
  // A label is optional: its failure costs a warning, and the session stays in use.
  EXPECT_EQ(session().phase, OverlayPhase::kActive);
  EXPECT_EQ(*state_.overlay_label.lock(), std::nullopt);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "WARN app_lib::computer: computer: cursor label off code=NO_OVERLAY"});
}

TEST_F(OverlayRunnerTest, ATakeDuringTheStartEndsTheLateSession) {
  // The 600 ms sleep holds the start open long enough for the take to fall inside it.
  plan({rule({"session", "start"}, ok(R"({"session_id":"S1","trace":"off"})"),
             json::Value{{"sleep_ms", 600}})});
  auto pending = start_run({"snapshot"});
  // Once the helper has recorded a run, the start is known to be in flight.
  ASSERT_TRUE(async::testing::eventually([&] { return !argvs().empty(); }, 10s));
  // The answer with the id has not arrived yet, so the take has no session to hand over.
  EXPECT_EQ(overlay_session_take(state_), std::nullopt);
  EXPECT_EQ(pending.get(), RunOutcome(json::Value{{"x", 1}}));
  // The late session still gets its first label, is then ended by the command that started it, and
  // the snapshot runs without a session.
  EXPECT_EQ(
      argvs(),
      (std::vector<Args>{
          kStart, kFirstLabel, {"--session=S1", "session", "end", "--", "S1"}, {"snapshot"}}));
  EXPECT_EQ(session().phase, OverlayPhase::kNotStarted);
  EXPECT_EQ(session().generation, 1u);

  // The next command starts afresh.
  run({"snapshot"});
  EXPECT_EQ(session().phase, OverlayPhase::kActive);
}

TEST_F(OverlayRunnerTest, ConcurrentFirstCommandsStartOneSession) {
  // The 300 ms sleep keeps the first start open while the other two commands arrive and wait for
  // it.
  plan({rule({"session", "start"}, ok(R"({"session_id":"S1","trace":"off"})"),
             json::Value{{"sleep_ms", 300}})});
  std::vector<std::future<RunOutcome>> pending;
  for (int i = 0; i < 3; ++i) pending.push_back(start_run({"snapshot"}));
  for (auto& one : pending) EXPECT_EQ(one.get(), RunOutcome(json::Value{{"x", 1}}));
  const std::vector<Args> runs = argvs();
  EXPECT_EQ(std::ranges::count(runs, kStart), 1);
  EXPECT_EQ(std::ranges::count(runs, Args{"--session=S1", "snapshot"}), 3);
  // One start, one first label and three snapshots.
  EXPECT_EQ(runs.size(), 5u);
}

TEST_F(OverlayRunnerTest, AWaiterUsesWhatTheStartLeft) {
  // The start in flight switches the overlay off; its waiter runs without a session and does
  // not try again.
  plan({rule({"session", "start"}, failed("DENIED"), json::Value{{"sleep_ms", 300}})});
  auto first = start_run({"snapshot"});
  auto second = start_run({"click"});
  first.get();
  second.get();
  const std::vector<Args> runs = argvs();
  EXPECT_EQ(std::ranges::count(runs, kStart), 1);
  // The start, the snapshot and the click; no session means no label either.
  EXPECT_EQ(runs.size(), 3u);
  EXPECT_EQ(std::ranges::count(runs, Args{"click"}), 1);
}

TEST_F(OverlayRunnerTest, ALabelIsSentOnceUntilItFails) {
  // Only the label "Bad" fails; other labels fall through to the default rule and succeed.
  plan({rule({"cursor-overlay", "enable", "--label=Bad"}, failed("BUSY"))});
  start_label("Ada").get();  // no session yet: nothing is sent
  EXPECT_TRUE(argvs().empty());
  run({"snapshot"});
  // Drops the start, the first label and the snapshot from the log, leaving only the labels below.
  fs::remove(plan_.log_path());

  test::LogCapture log({std::string(kLogTarget)});
  start_label("Ada · types").get();
  start_label("Ada · types").get();
  start_label("Bad").get();
  start_label("Bad").get();
  // Four calls make three runs: the repeated "Ada · types" is skipped because it is already shown,
  // while "Bad" never counts as shown and is sent, and warned about, both times.
  EXPECT_EQ(
      argvs(),
      (std::vector<Args>{
          {"--session=S1", "cursor-overlay", "enable", "--label=Ada · types", "--max-words=8"},
          {"--session=S1", "cursor-overlay", "enable", "--label=Bad", "--max-words=8"},
          {"--session=S1", "cursor-overlay", "enable", "--label=Bad", "--max-words=8"}}));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>(
                2, "WARN app_lib::computer: computer: cursor label not shown code=BUSY"));
}

TEST_F(OverlayRunnerTest, ALabelPastTheLimitKillsItsHelperAndIsSentAgain) {
  plan({rule({"cursor-overlay", "enable", "--label=Slow"}, ok("null"),
             json::Value{{"hang", true}})});
  run({"snapshot"});
  fs::remove(plan_.log_path());
  test::LogCapture log({std::string(kLogTarget)});
  auto shown = start_label("Slow");
  // Waits for the helper and also for the limit's sleep on the manual clock; time advanced before
  // that sleep is registered would not count towards it.
  ASSERT_TRUE(async::testing::eventually(
      [&] { return !plan_.runs().empty() && clock_.pending_sleeps() == 1; }, 10s));
  const auto pid = static_cast<pid_t>(plan_.runs()[0]["pid"].get<int>());
  // The limit is 1500 ms: at 1499 the label must still be pending, and one more millisecond ends
  // it. The 50 ms of real time give a limit that fires early a chance to show.
  clock_.advance(1499ms);
  EXPECT_EQ(shown.wait_for(50ms), std::future_status::timeout);
  clock_.advance(1ms);
  shown.get();
  // Signal 0 delivers nothing and only asks whether the process exists, so a non-zero result means
  // that it is gone.
  EXPECT_TRUE(async::testing::eventually([&] { return ::kill(pid, 0) != 0; }, 10s));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "WARN app_lib::computer: computer: cursor label not shown code=timeout"});
  // The earlier "Tessary" is forgotten too, so no text is taken for the one on screen.
  EXPECT_EQ(*state_.overlay_label.lock(), std::nullopt);
}

TEST_F(OverlayRunnerTest, LaunchStartsTheProgramWithoutWaiting) {
  const fs::path mark = home_ / "mark";
  const fs::path script = home_ / "opener.sh";
  // The script sleeps for 0.2 s before it writes its first argument, which leaves time to see that
  // launch returned first.
  std::ofstream(script) << "#!/bin/sh\nsleep 0.2\necho \"$1\" > " << mark.string() << "\n";
  // The new file needs its execute permission before it can be started.
  fs::permissions(script, fs::perms::owner_all);
  auto launched = asio::co_spawn(io_, overlay_.launch(script.string(), "https://a.example/x y"),
                                 asio::use_future)
                      .get();
  EXPECT_TRUE(launched.has_value());
  EXPECT_FALSE(fs::exists(mark));  // not waited for
  ASSERT_TRUE(async::testing::eventually(
      [&] {
        // The shell creates the file empty before echo fills it, so existence is not enough. For a
        // missing file file_size returns the largest value, which is above 0, hence the check of
        // the error as well.
        std::error_code error;
        return fs::file_size(mark, error) > 0 && !error;
      },
      10s));
  std::ifstream in(mark);
  std::string line;
  std::getline(in, line);
  // The space survives, so the address reached the program as one argument.
  EXPECT_EQ(line, "https://a.example/x y");

  auto missing =
      asio::co_spawn(io_, overlay_.launch((home_ / "none").string(), "x"), asio::use_future).get();
  // A program that does not exist is reported to the caller, although a started one is not waited
  // for.
  EXPECT_EQ(missing, std::unexpected(RunFailureKind::kNotStarted));
}

TEST_F(OverlayRunnerTest, EndingOnSwitchOffRemovesTheFolderOnlyWhenTheEndFails) {
  // The fake helper leaves this folder alone, so its removal can only come from the function under
  // test.
  fs::create_directories(home_ / "sessions" / "S1");
  test::LogCapture log({std::string(kLogTarget)});
  asio::co_spawn(io_, cursor_session_end_or_remove(home_, "S1", fs::path(FAKE_AGENT_DESKTOP)),
                 asio::use_future)
      .get();
  // A successful end leaves the folder as it is.
  EXPECT_TRUE(fs::exists(home_ / "sessions" / "S1"));
  EXPECT_EQ(argvs(), (std::vector<Args>{{"--session=S1", "session", "end", "--", "S1"}}));

  plan({rule({"session", "end"}, failed("GONE"))});
  asio::co_spawn(io_, cursor_session_end_or_remove(home_, "S1", fs::path(FAKE_AGENT_DESKTOP)),
                 asio::use_future)
      .get();
  EXPECT_FALSE(fs::exists(home_ / "sessions" / "S1"));
  // One line for two calls: the end that succeeded logged nothing.
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{
                "WARN app_lib::computer: computer: cursor session end failed, removing it"});
}

}  // namespace
}  // namespace tessary::computer
