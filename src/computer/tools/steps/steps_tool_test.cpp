/*
 * Tests the steps tool against a scripted helper and a clock that the tests move themselves. The
 * fixture sets up two running apps with one snapshot each, so a test can use a ref of the call's
 * app or of the other one. Tests look both at the answer and at the commands that reached the
 * helper, as a right error text alone would not show that nothing ran. A hook that runs before
 * each command lets a test restart the app or advance the clock in the middle of a call. The last
 * test covers the shrinking of the report without the fixture.
 */
#include "computer/tools/steps/steps_tool.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "computer/tools/element_ref.hpp"
#include "computer/tools/frames.hpp"
#include "computer/tools/gate.hpp"
#include "computer/tools/scripted_overlay.hpp"

namespace tessary::computer {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The scripted helper with a hook that runs before each command, so a test can change the
// world between two steps.
class HookedOverlay final : public OverlayRunner {
 public:
  boost::asio::awaitable<RunOutcome> run(std::span<const std::string> args) override {
    // The hook runs before the script sees the command, so what it changes is in place for this
    // command's answer and for those that follow. It gets a copy of the arguments.
    if (before) before(Args(args.begin(), args.end()));
    co_return co_await script.run(args);
  }
  boost::asio::awaitable<void> show_label(std::string text) override {
    co_await script.show_label(std::move(text));
  }
  boost::asio::awaitable<std::expected<void, RunFailureKind>> launch(
      std::string program, std::string argument) override {
    co_return co_await script.launch(std::move(program), std::move(argument));
  }
  ScriptedOverlay script;
  std::function<void(const Args&)> before;
};

class StepsTest : public AppCallTest {
 protected:
  // Sets up Paint as the app under test, with ref @s1:e1, and Notepad as the other app, with ref
  // @n1:e1. The button's name, "Send", matters to the refusal test, which lists "send" as an
  // outward phrase.
  StepsTest() {
    context_.runner = &hooked_;
    paint_text_ = std::string(kPaint);
    processes({{41, "mspaint.exe", paint_text_}, {42, "notepad.exe", std::string(kNotepad)}});
    ResolvedApp paint{"mspaint.exe", paint_text_, paint_text_, 41};
    snapshot_ledger_record(state_,
                           {{"snapshot_id", "s1"},
                            {"tree", {{"ref_id", "@s1:e1"}, {"role", "button"}, {"name", "Send"}}}},
                           paint);
    ResolvedApp notepad{"notepad.exe", std::string(kNotepad), std::string(kNotepad), 42};
    snapshot_ledger_record(state_, {{"snapshot_id", "n1"}, {"tree", {{"ref_id", "@n1:e1"}}}},
                           notepad);
    // Each command answers with its own name, so a step's result shows which one was run: a press
    // gives {"ok":"press"}.
    for (const char* sub : {"click", "press", "wait", "type", "set-value"}) {
      hooked_.script.on_data({sub}, {{"ok", sub}});
    }
  }

  // Tests also call this from a hook, to change the list of running apps during a call. A process
  // with an empty path is listed but gets no entry in identities_.
  void processes(const std::vector<Process>& list) {
    json::Value apps = json::Value::array();
    for (const Process& process : list) {
      apps.push_back({{"pid", process.pid}, {"name", process.name}});
      if (!process.path.empty()) identities_.processes[process.pid] = process.path;
    }
    hooked_.script.on_data({"list-apps"}, {{"apps", apps}});
  }

  // app and steps are written last and replace any in extra. The recorded commands are cleared
  // first, so ran() speaks of the latest call only.
  ToolAnswer steps(json::Value list, json::Value extra = json::Value::object()) {
    extra["app"] = paint_text_;
    extra["steps"] = std::move(list);
    hooked_.script.commands.clear();
    return run_sync(steps_tool(context_, extra));
  }
  std::vector<Args> ran() const {
    std::vector<Args> out;
    for (const Args& command : hooked_.script.commands) {
      // Listing the apps is a lookup, not a delivered step, so it is left out of the count.
      if (command[0] != "list-apps") out.push_back(command);
    }
    return out;
  }
  // The summary and the steps answer of a stopped call.
  std::pair<std::string, json::Value> stopped(const ToolAnswer& answer) {
    EXPECT_FALSE(answer);
    // A wrong kind of answer gives an empty pair, which lets the caller's expectations fail
    // instead of reading an error that is not there.
    if (answer || answer.error().kind != ToolErrorKind::kInvalid) return {};
    const std::string& text = answer.error().sentence;
    // Splits where steps_tool joined the two parts: the summary is one line and the rest is JSON.
    const std::size_t line = text.find('\n');
    return {text.substr(0, line), json::Value::parse(text.substr(line + 1))};
  }

  static json::Value press(std::string keys) { return {{"tool", "press_keys"}, {"keys", keys}}; }
  static json::Value click(std::string ref = "@s1:e1") {
    return {{"tool", "act"}, {"ref", ref}, {"action", "click"}};
  }

  HookedOverlay hooked_;
  std::string paint_text_;
};

// Puts valid steps in front of the bad one in several cases: had checking and running been mixed,
// their presses would show up in ran().
TEST_F(StepsTest, ChecksEveryStepBeforeAnyRuns) {
  struct Case {
    json::Value steps;
    std::string sentence;
  };
  const json::Value wait_until = {
      {"tool", "wait"}, {"ref", "@s1:e1"}, {"predicate", "actionable"}, {"until", {{"text", "x"}}}};
  // The sizes sit one past their limits: 4001 characters against 4000, and eleven steps against
  // ten. The last case passes a string where the list belongs, which fails before any step is
  // looked at and so has no step number.
  const std::vector<Case> cases = {
      {json::Value::array({1}),
       "Step 1: Each step is an object: {tool, ...that tool's arguments}. No step ran."},
      {{press("tab"), press("tab"), wait_until},
       "Step 3: wait does not take until or until_gone. No step ran."},
      {{press("tab"), {{"tool", "steps"}}},
       "Step 2: `tool` is one of act, type_text, press_keys, key or wait. No step ran."},
      {{{{"tool", "act"}, {"steps", 1}}}, "Step 1: A step cannot hold steps. No step ran."},
      {{{{"tool", "press_keys"}, {"keys", "tab"}, {"app", std::string(kNotepad)}}},
       "Step 1: Every step acts in the call's app: leave app out of the steps. No step ran."},
      {{click("@n1:e1")},
       "Step 1: Its ref is from another app, not " + paint_text_ + ". Take a snapshot of " +
           paint_text_ + ". No step ran."},
      {{click("@zz:e1")},
       "Step 1: That ref is not from a current snapshot. Take a new snapshot. No step ran."},
      {{{{"tool", "type_text"}, {"text", std::string(4001, 'a')}}},
       "Step 1: Keep one action's text under 4000 characters (10000 bytes). Send longer text as "
       "several type actions. No step ran."},
      {{{{"tool", "key"}, {"keys", "tab"}}},
       "Step 1: key needs a screenshot of the app first. No step ran."},
      {json::Value::array({press("tab"), press("tab"), press("tab"), press("tab"), press("tab"),
                           press("tab"), press("tab"), press("tab"), press("tab"), press("tab"),
                           press("tab")}),
       "At most 10 steps in one call. Send the first 10, read the state, then the rest. No step "
       "ran."},
      {"tab", "`steps` is required: a list of 1 to 10 steps."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps.dump());
    auto answer = steps(c.steps);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().sentence, c.sentence);
    EXPECT_TRUE(ran().empty());
  }
  // A blocked combination is the refusal itself; the step's own app is accepted.
  auto blocked = steps({press("tab"), press("alt+tab")});
  ASSERT_FALSE(blocked);
  // The reason is still there because steps_tool rewrites invalid errors only; a refusal found
  // while checking is returned as it is.
  EXPECT_EQ(blocked.error().reason.kind, GateKind::kKeysBlocked);
  EXPECT_TRUE(ran().empty());
  auto same_app = steps({{{"tool", "press_keys"}, {"keys", "tab"}, {"app", paint_text_}}});
  EXPECT_TRUE(same_app) << told(same_app.error());
}

TEST_F(StepsTest, RunsEveryStepAndReportsEach) {
  // An empty list is a success with nothing delivered.
  auto empty = steps(json::Value::array());
  ASSERT_TRUE(empty);
  EXPECT_EQ(result_text(*empty), R"({"delivered":0,"steps":[]})");

  json::Value ten = json::Value::array();
  // Exactly the limit, which must still pass.
  for (int i = 0; i < 10; ++i) ten.push_back(press("tab"));
  auto all = steps(ten, {{"intent", "Fill the form"}});
  ASSERT_TRUE(all) << told(all.error());
  const json::Value answer = json::Value::parse(result_text(*all));
  EXPECT_EQ(answer["delivered"], 10);
  // Index 9 holds step 10, since steps are numbered from 1 in the report.
  EXPECT_EQ(
      answer["steps"][9],
      json::Value(
          {{"i", 10}, {"tool", "press_keys"}, {"status", "ok"}, {"result", {{"ok", "press"}}}}));
  EXPECT_EQ(ran().size(), 10u);
  // The call's intent is shown for each step.
  EXPECT_EQ(hooked_.script.labels.size(), 10u);
}

TEST_F(StepsTest, AFailedStepStopsTheCallWithTheSummary) {
  HelperError broken;
  broken.code = "NOT_FOUND";
  broken.message = "element gone";
  // Replaces the fixture's good answer for click; press goes on working, so the place of the click
  // decides which step fails.
  hooked_.script.on({"click"}, RunOutcome(broken));
  const std::string error_text =
      "element gone (NOT_FOUND) This may have reached the app. Do not repeat it: read the "
      "current state first.";

  auto second = steps({press("tab"), click(), press("tab")});
  auto [summary, answer] = stopped(second);
  // One step was delivered, so the failed one is 1 + 1 = 2 and the range of steps not run is 3 to
  // 3, told in the singular.
  EXPECT_EQ(summary,
            "Step 2 of 3 (act) failed; its error below says whether it reached the app. Step 1 was "
            "delivered. Step 3 did not run. Do not repeat this call: read the state and continue "
            "from the first step that did not run.");
  EXPECT_EQ(answer, json::Value::parse(R"({"delivered":1,"steps":[
      {"i":1,"result":{"ok":"press"},"status":"ok","tool":"press_keys"},
      {"error":")" + error_text + R"(","i":2,"status":"failed","tool":"act"},
      {"i":3,"status":"not_started","tool":"press_keys"}]})"));
  // The first press and the failed click; the press after it was never sent.
  EXPECT_EQ(ran().size(), 2u);

  // With the last step failing the range would be 6 to 5, so the sentence about steps not run is
  // missing.
  auto last = steps({press("tab"), press("tab"), press("tab"), press("tab"), click()});
  EXPECT_EQ(stopped(last).first,
            "Step 5 of 5 (act) failed; its error below says whether it reached the app. Steps 1-4 "
            "were delivered. Do not repeat this call: read the state and continue from the first "
            "step that did not run.");
  // A failure of the first step still gets the summary and the report, unlike a refusal, because
  // it may have reached the app.
  auto first = steps({click(), press("tab"), press("tab")});
  EXPECT_EQ(stopped(first).first,
            "Step 1 of 3 (act) failed; its error below says whether it reached the app. No step "
            "before it ran. Steps 2-3 did not run. Do not repeat this call: read the state and "
            "continue from the first step that did not run.");
}

// The same click is refused twice, first as step 1 and then as step 2, to show that only the first
// position returns the refusal without a report.
TEST_F(StepsTest, RefusalsOfTheFirstStepAreReturnedBare) {
  claim_.digest_set("d1");
  // The phrase "send" meets the button named "Send", so the click is refused before any command
  // goes out, while a key press passes.
  const json::Value look = {{"outward", {"send"}}};
  auto first = steps({click(), press("tab")}, {{"_look", look}});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, ToolErrorKind::kRefused);
  EXPECT_TRUE(ran().empty());

  // One press has been delivered by now, so the caller must be told of it and the refusal moves
  // into the report.
  auto second = steps({press("tab"), click()}, {{"_look", look}});
  auto [summary, answer] = stopped(second);
  // The first 28 characters end inside the word "refused", enough to tell it from "failed".
  EXPECT_EQ(summary.substr(0, 28), "Step 2 of 2 (act) was refuse");
  EXPECT_EQ(answer["steps"][0]["status"], "ok");
  EXPECT_EQ(answer["steps"][1]["status"], "refused");
  // The entry holds the same text that the bare refusal gives when written out.
  EXPECT_EQ(answer["steps"][1]["error"], tool_failure_text(first.error(), true));
}

TEST_F(StepsTest, AnAppRestartedBetweenStepsStopsTheCall) {
  int presses = 0;
  hooked_.before = [&](const Args& command) {
    // During the first press the app's process id changes from 41 to 52 while its name and path
    // stay the same. That press still goes through; the second step then meets another process.
    if (command[0] == "press" && ++presses == 1) {
      processes({{52, "mspaint.exe", paint_text_}});
    }
  };
  auto answer = steps({press("tab"), press("tab")});
  auto [summary, body] = stopped(answer);
  EXPECT_EQ(body["steps"][1]["error"],
            "mspaint.exe restarted during this steps call. Read the state before going on.");
  // The second press was stopped before it reached the helper, so the hook counted one.
  EXPECT_EQ(presses, 1);
}

TEST_F(StepsTest, TheBudgetIsCheckedBeforeEachStep) {
  int presses = 0;
  hooked_.before = [&](const Args& command) {
    // The clock jumps while the third press runs, so the time is first seen by the check before
    // step 4.
    if (command[0] == "press" && ++presses == 3) clock_.advance(40s);
  };
  // After the jump, 40000 + 10000 = 50000 is over the budget of 45000, so this wait must not
  // start.
  const json::Value wait = {
      {"tool", "wait"}, {"ref", "@s1:e1"}, {"predicate", "actionable"}, {"timeout_ms", 10000}};
  auto late = steps({press("tab"), press("tab"), press("tab"), wait, click(), press("tab")});
  auto [summary, answer] = stopped(late);
  EXPECT_EQ(summary,
            "Step 4 of 6 did not start: it could run past this call's time limit. Steps 1-3 were "
            "delivered. Steps 4-6 did not run. Do not repeat this call: read the state and "
            "continue from step 4.");
  // The budget reason is given on the step that did not fit and, as the next check shows, on those
  // after it too.
  EXPECT_EQ(
      answer["steps"][3],
      json::Value({{"i", 4}, {"reason", "budget"}, {"status", "not_started"}, {"tool", "wait"}}));
  EXPECT_EQ(answer["steps"][5]["reason"], "budget");
  EXPECT_EQ(ran().size(), 3u);

  // An act without a condition expects no wait, so it starts at the same moment.
  presses = 0;
  // The click adds 0 to the 40000 already used, which is within 45000. The counter was reset so
  // that the jump comes at the third press again.
  auto starts = steps({press("tab"), press("tab"), press("tab"), click()});
  EXPECT_TRUE(starts) << told(starts.error());
}

TEST_F(StepsTest, AKeyStepGoesToTheAppOfTheLatestScreenshot) {
  const json::Value key = {{"tool", "key"}, {"keys", "tab"}};
  struct Case {
    std::string app_name;
    std::string app_id;
    bool whole_screen;
    bool passes;
  };
  // The window frame names the app by its id; its name alone is not the call's app.
  const std::vector<Case> cases = {
      {"mspaint.exe", paint_text_, false, true},
      {"mspaint.exe", "C:\\WINDOWS\\SYSTEM32\\MSPAINT.EXE", false, true},
      {"notepad.exe", std::string(kNotepad), false, false},
      {"", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app_id);
    ScreenFrame frame;
    frame.agent = std::string(kAgent);
    frame.app_name = c.app_name;
    frame.app_id = c.app_id;
    frame.whole_screen = c.whole_screen;
    // Recorded anew in each round, so the frame of this case is the latest one for the agent.
    frames_record(state_, frame);
    // Calls the check directly: the outcome depends on the recorded frame, and no command needs to
    // run.
    auto checked = steps_validate(context_, paint_text_, key, json::Value::object());
    EXPECT_EQ(checked.has_value(), c.passes);
    if (!c.passes) {
      EXPECT_EQ(checked.error().sentence,
                "key goes to the app of your latest screenshot, which is not " + paint_text_ +
                    ". Take a screenshot of " + paint_text_ + " first.");
    }
  }
}

TEST(StepResultWrite, ShrinksInThreeRounds) {
  const std::string long_text(2000, 'a');
  const auto entry = [&](int i, json::Value result) {
    return json::Value(
        {{"i", i}, {"status", "ok"}, {"tool", "act"}, {"result", std::move(result)}});
  };
  // Three long strings in two results, and a third entry without a result, which must come through
  // each round unchanged.
  const std::vector<json::Value> entries = {
      entry(1, {{"after_action", {{"text", long_text}}}, {"note", long_text}}),
      entry(2, {{"after_action", {{"text", long_text}}}}),
      {{"i", 3}, {"status", "not_started"}, {"tool", "act"}},
  };
  const auto size = [](const json::Value& v) { return tool_json_text(v).size(); };
  const json::Value whole = step_result_write(entries, 2, 100'000);
  EXPECT_EQ(whole["steps"], json::Value(entries));

  // Round one stops after the first entry once that fits.
  const json::Value one = step_result_write(entries, 2, size(whole) - 1500);
  EXPECT_EQ(one["steps"][0]["result"]["after_action"]["text"], std::string(400, 'a') + "…");
  EXPECT_EQ(one["steps"][1]["result"]["after_action"]["text"], long_text);
  // Round two shortens whole results.
  const json::Value two = step_result_write(entries, 2, 2000);
  EXPECT_EQ(two["steps"][0]["result"]["note"], std::string(400, 'a') + "…");
  EXPECT_LE(size(two), 2000u);
  // Round three replaces them; after that the answer is used as it is.
  const json::Value three = step_result_write(entries, 2, 150);
  EXPECT_EQ(three["steps"][0]["result"], std::string(kStepResultTooLarge));
  EXPECT_EQ(three["steps"][1]["result"], std::string(kStepResultTooLarge));
  EXPECT_FALSE(three["steps"][2].contains("result"));
  // A first step past the last one means that nothing was left to run.
  EXPECT_EQ(steps_not_run_text(3, 2), "");
  EXPECT_EQ(steps_not_run_text(2, 2), "Step 2 did not run. ");
}

}  // namespace
}  // namespace tessary::computer
