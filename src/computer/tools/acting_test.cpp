/*
 * Drives the acting tools (clicks, typing, key presses, waits) through the dispatcher against a
 * scripted helper overlay, then compares the command lines it received or the refusal that came
 * back. The base fixture supplies one running app and a recorded snapshot, so refs such as @s1:e4
 * resolve without a real screen. A derived fixture adds a list of outward phrases to each call and
 * can mark the call as approved, which exercises the approval cards. Scripted replies stay in
 * place until a test replaces them, while the command log starts empty on each tool call.
 */
#include "computer/tools/acting.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "computer/look/look_rules.hpp"
#include "computer/tools/acting_look.hpp"
#include "computer/tools/desktop_command.hpp"
#include "computer/tools/dispatcher.hpp"
#include "computer/tools/element_ref.hpp"
#include "computer/tools/frames.hpp"
#include "computer/tools/scripted_overlay.hpp"
#include "computer/tools/text_match.hpp"

namespace tessary::computer {
namespace {

using namespace testing;
using Args = std::vector<std::string>;

// Shares one app, pid 41, and one snapshot, s1, between the tests. Refs are chosen by what they
// stand for: e1 is a Send button, e2 a card number field, e3 a field with a redacted value and e4
// an ordinary field.
class ActingTest : public AppCallTest {
 protected:
  ActingTest() {
    // The process must be listed before resolve() runs, and the resolved app must exist before
    // record(), which ties the snapshot to it.
    running({{41, "mspaint.exe", std::string(kPaint)}});
    paint_ = *resolve(std::string(kPaint));
    record({{"snapshot_id", "s1"},
            {"tree",
             {{"ref_id", "@s1:e1"},
              {"role", "button"},
              {"name", "Send"},
              {"children",
               {{{"ref_id", "@s1:e2"}, {"role", "textfield"}, {"name", "Card number"}},
                {{"ref_id", "@s1:e3"}, {"role", "textfield"}, {"value", {{"redacted", true}}}},
                {{"ref_id", "@s1:e4"}, {"role", "textfield"}, {"name", "Subject"}}}}}}});
    // A plain success for each acting subcommand lets a test that checks only the command line
    // skip scripting. Tests that need another answer script the same subcommand again.
    for (const char* sub : {"click", "set-value", "type", "select", "scroll", "right-click",
                            "focus", "press", "wait"}) {
      overlay_.on_data({sub}, {{"ok", true}});
    }
  }

  // Stores a snapshot in the ledger as belonging to paint_, which is how later calls find the app
  // and node behind a ref.
  void record(const json::Value& data) { snapshot_ledger_record(state_, data, paint_); }

  // Runs one tool through the dispatcher with a fresh attended call.
  ToolAnswer call(std::string name, json::Value arguments) {
    // The counter gives each call its own id (call-1, call-2 and so on), so no two calls in a test
    // share one. Clearing the log next means assertions see the commands of this call alone.
    attendance(AttendanceKind::kAttended, "call-" + std::to_string(++calls_));
    overlay_.commands.clear();
    return run_sync(computer_tool_call(computer_tool_bodies(), context_, std::move(name),
                                       std::move(arguments)));
  }
  // An empty list stands for "nothing ran". A comparison then fails with a readable difference,
  // where back() on an empty vector would be undefined.
  Args last_command() const {
    return overlay_.commands.empty() ? Args{} : overlay_.commands.back();
  }
  // Gives text for both outcomes, so it can be streamed into an assertion message without first
  // checking that an error exists.
  std::string failure(const ToolAnswer& answer) {
    if (answer) return "(ok)";
    return told(answer.error());
  }

  ResolvedApp paint_;
  int calls_ = 0;
};

// The buttons near the focus are judged by their own look, but the card they give is made as
// every other look makes it: role normalised, role and label without control characters.
TEST(LookOutwardAny, GivesTheCardEveryOtherLookGives) {
  // The name holds two control characters between "Send" and the space. Dropping both leaves "Send
  // now", which the phrase "send" still matches, and the role "AXButton" comes out as "button".
  LookNode node;
  node.role = "AXButton";
  node.names = {"Send\x07\x1b now"};
  const std::vector<OutwardPhrase> phrases = {*outward_phrase_make("send")};
  const LookResult look = LookResult::read({node});
  const std::optional<LookVerdict> near = look_outward_any(phrases, look);
  ASSERT_TRUE(near);
  EXPECT_EQ(near->role, "button");
  EXPECT_EQ(near->label, "Send now");
  // Comparing whole verdicts ties the two entry points together: a field filled in differently by
  // one of them fails here even if role and label agree.
  EXPECT_EQ(near, look_verdict(phrases, LookAction::Click, look));
}

// Checks the full argument vector for each tool, so a change in flag order fails as well as a
// change in a value. The order matters around "--": what follows it is positional, which lets the
// value "-x" reach the helper without being read as a flag.
TEST_F(ActingTest, CommandLines) {
  struct Case {
    std::string tool;
    json::Value arguments;
    Args command;
  };
  // The act cases fix the lenient rules. Scroll goes down when no direction is given, `physical`
  // adds --headed only as a JSON true and not as the string "true", an empty value is still sent
  // as an empty argument, and focus ignores a value. A condition becomes role:text, so text alone
  // gives ":Saved" and a role alone gives "dialog". Its timeout is 10000 by default, and 60000 is
  // cut to 12000. For the wait tool 45000 is cut to 30000, while -1 and the string "5000" fall
  // back to 10000.
  const std::vector<Case> cases = {
      {"act",
       {{"ref", "@s1:e4"}, {"action", "scroll"}},
       {"scroll", "--direction=down", "--timeout-ms=30000", "--", "@s1:e4"}},
      {"act",
       {{"ref", "@s1:e4"}, {"action", "scroll"}, {"direction", "left"}, {"physical", true}},
       {"scroll", "--headed", "--direction=left", "--timeout-ms=30000", "--", "@s1:e4"}},
      {"act",
       {{"ref", "@s1:e4"}, {"action", "right_click"}, {"physical", "true"}},
       {"right-click", "--timeout-ms=30000", "--", "@s1:e4"}},
      {"act",
       {{"ref", "@s1:e4"}, {"action", "set_value"}, {"value", ""}},
       {"set-value", "--timeout-ms=30000", "--", "@s1:e4", ""}},
      {"act",
       {{"ref", "@s1:e4"}, {"action", "select"}, {"value", "-x"}},
       {"select", "--timeout-ms=30000", "--", "@s1:e4", "-x"}},
      {"act",
       {{"ref", "@s1:e4"}, {"action", "focus"}, {"value", 5}},
       {"focus", "--timeout-ms=30000", "--", "@s1:e4"}},
      {"act",
       {{"ref", "@s1:e1"}, {"action", "click"}, {"until", {{"text", "Saved"}}}},
       {"click", "--timeout-ms=30000", "--wait-for=:Saved", "--wait-timeout=10000", "--",
        "@s1:e1"}},
      {"act",
       {{"ref", "@s1:e1"},
        {"action", "click"},
        {"until", {{"role", "button"}, {"text", "OK"}, {"timeout_ms", 60000}}}},
       {"click", "--timeout-ms=30000", "--wait-for=button:OK", "--wait-timeout=12000", "--",
        "@s1:e1"}},
      {"act",
       {{"ref", "@s1:e1"}, {"action", "click"}, {"until_gone", {{"role", "dialog"}}}},
       {"click", "--timeout-ms=30000", "--wait-for-gone=dialog", "--wait-timeout=10000", "--",
        "@s1:e1"}},
      {"type_text",
       {{"ref", "@s1:e4"}, {"text", "hello"}},
       {"type", "--headed", "--timeout-ms=30000", "--", "@s1:e4", "hello"}},
      {"press_keys",
       {{"app", std::string(kPaint)}, {"keys", "Ctrl+S"}},
       {"press", "--app=mspaint.exe", "--", "ctrl+s"}},
      {"press_keys",
       {{"app", std::string(kPaint)}, {"keys", "tab"}, {"physical", true}},
       {"press", "--headed", "--app=mspaint.exe", "--", "tab"}},
      {"wait",
       {{"ref", "@s1:e4"}, {"predicate", "actionable"}, {"timeout_ms", 45000}},
       {"wait", "--element=@s1:e4", "--predicate=actionable", "--timeout=30000"}},
      {"wait",
       {{"ref", "@s1:e4"}, {"predicate", "actionable"}, {"timeout_ms", -1}},
       {"wait", "--element=@s1:e4", "--predicate=actionable", "--timeout=10000"}},
      {"wait",
       {{"ref", "@s1:e4"}, {"predicate", "value"}, {"value", "x"}, {"timeout_ms", "5000"}},
       {"wait", "--element=@s1:e4", "--predicate=value", "--timeout=10000", "--value=x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    auto answer = call(c.tool, c.arguments);
    // A fatal check, since the command comparison means little once the tool has refused. The
    // trace names the arguments of the failing row.
    ASSERT_TRUE(answer.has_value()) << failure(answer);
    EXPECT_EQ(last_command(), c.command);
  }
}

// Each row breaks one rule and expects the exact sentence. Matching is strict: "Click" with a
// capital is not the action click, and a null value counts as missing.
TEST_F(ActingTest, RefusesBadArgumentsBeforeAnythingRuns) {
  // One character over the limit of 500, the shortest text that must be refused.
  const std::string big(501, 'v');
  struct Case {
    std::string tool;
    json::Value arguments;
    std::string sentence;
  };
  // The NUL rows pass an explicit length, because a string built from a bare literal would stop at
  // the NUL. "pay 100", the NUL and "000 EUR" make 7 + 1 + 7 = 15 bytes. The literal is split
  // after \0 because an octal escape takes up to three digits and would otherwise swallow two of
  // the zeros that follow.
  const std::vector<Case> cases = {
      {"act", {{"ref", "@s1:e4"}, {"action", "Click"}}, "`action` Click is not supported."},
      {"act",
       {{"ref", "@s1:e4"}, {"action", "set_value"}, {"value", nullptr}},
       "set_value needs `value`."},
      {"act",
       {{"ref", "@s1:e4"}, {"action", "scroll"}, {"direction", "sideways"}},
       "`direction` sideways is not supported."},
      {"type_text", {{"ref", "@s1:e4"}, {"text", 3}}, "`text` is required."},
      {"wait", {{"ref", "@s1:e4"}, {"predicate", "ready"}}, "`predicate` ready is not supported."},
      {"wait", {{"ref", "@s1:e4"}, {"predicate", "value"}}, "predicate value needs `value`."},
      {"wait",
       {{"ref", "@s1:e4"}, {"predicate", "value"}, {"value", big}},
       "Keep `value` under 500 characters."},
      // A NUL would cut the text short on its way to the helper.
      {"type_text",
       {{"ref", "@s1:e4"},
        {"text", std::string("pay 100\0"
                             "000 EUR",
                             15)}},
       std::string(kNulInArgument)},
      {"act",
       {{"ref", "@s1:e4"}, {"action", "type"}, {"value", std::string("a\0b", 3)}},
       std::string(kNulInArgument)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    auto answer = call(c.tool, c.arguments);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().sentence, c.sentence);
    // Resolving the app may already have sent list-apps, which changes nothing on the screen. Any
    // other last command would mean a bad argument got as far as the helper.
    EXPECT_TRUE(overlay_.commands.empty() || overlay_.commands.back()[0] == "list-apps");
  }
  // A bad combination is reported before the app is looked for.
  auto keys = call("press_keys", {{"app", "nowhere"}, {"keys", "ctrl+"}});
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().reason.kind, GateKind::kBadKeyCombination);
}

TEST_F(ActingTest, TypeTextWithoutRefTypesIntoTheFocusedFieldOfTheAppInFront) {
  // The pid links the front window to the running app: 41 is the process set up by the fixture, so
  // the window resolves to mspaint.exe.
  overlay_.on_data({"list-windows"},
                   json::Value::array({{{"id", "w-1"}, {"pid", 41}, {"is_focused", true}}}));
  // Both the root and its child report the focus. The text must go to the child, @s5:e2, because
  // the deeper element is the field itself.
  overlay_.on_data({"snapshot"},
                   {{"snapshot_id", "s5"},
                    {"tree",
                     {{"ref_id", "@s5:e1"},
                      {"states", {"focused"}},
                      {"children", {{{"ref_id", "@s5:e2"}, {"states", {"focused"}}}}}}}});
  auto typed = call("type_text", {{"text", "hello"}});
  ASSERT_TRUE(typed) << failure(typed);
  // Keeps only the two commands under test. Finding the app and its front window sends others, and
  // their number is not what this test fixes.
  std::vector<Args> sent;
  for (const Args& command : overlay_.commands) {
    if (command[0] == "snapshot" || command[0] == "type") sent.push_back(command);
  }
  // The snapshot comes first and is limited to window w-1, then typing uses a ref from that new
  // snapshot. A ref from s1 here would mean the focus was read from old state.
  EXPECT_EQ(sent, (std::vector<Args>{
                      {"snapshot", "--app=mspaint.exe", "--window-id=w-1", "-i", "--compact",
                       "--timeout-ms=15000"},
                      {"type", "--headed", "--timeout-ms=30000", "--", "@s5:e2", "hello"}}));

  // The window is still in front, but no element in its tree has the focused state, so there is no
  // field to type into and the message names the app.
  overlay_.on_data({"snapshot"}, {{"snapshot_id", "s6"}, {"tree", {{"ref_id", "@s6:e1"}}}});
  auto unfocused = call("type_text", {{"text", "hello"}});
  ASSERT_FALSE(unfocused);
  EXPECT_EQ(unfocused.error().sentence,
            "No field has the keyboard focus in mspaint.exe. Click the field first, then type, or "
            "pass its ref.");
  // Without is_focused on a window there is no app to look in, so a different message is given,
  // one that names no app.
  overlay_.on_data({"list-windows"}, json::Value::array({{{"id", "w-1"}, {"pid", 41}}}));
  auto none = call("type_text", {{"text", "hello"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().sentence, "No app window is in front. Click the field first, then type.");
}

TEST_F(ActingTest, KeyGoesToTheAppInFrontOfTheLatestScreenshot) {
  // The key tool takes no app argument, so the target has to come from the screenshot and the
  // window list.
  const auto key = [&](std::string keys) { return call("key", {{"keys", std::move(keys)}}); };
  // Blocked keys are refused before the screenshot is asked for.
  auto blocked = key(context_.windows ? "alt+f4" : "cmd+q");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().reason.kind, GateKind::kKeysBlocked);
  auto unseen = key("tab");
  ASSERT_FALSE(unseen);
  EXPECT_EQ(unseen.error().sentence,
            "Take a screenshot of the app first: x and y are pixels of your latest screenshot.");
  // call() empties the log each time, so this covers the tab press: without a screenshot it is
  // refused before the helper is asked for anything.
  EXPECT_TRUE(overlay_.commands.empty());

  // Records a whole-screen frame for the calling agent, which meets the screenshot requirement.
  // From here on the window list alone decides the outcome.
  ScreenFrame frame;
  frame.agent = std::string(kAgent);
  frame.whole_screen = true;
  frames_record(state_, frame);
  struct Case {
    json::Value windows;
    std::string sentence;  // empty: the press runs
  };
  // Exactly one focused window is needed. None and two are refused with different sentences, and
  // two are ambiguous even though both belong to pid 41. Pid 42 is not among the running
  // processes, so its window has no identity to check permission against.
  const std::vector<Case> cases = {
      {json::Value::array({{{"id", "w-1"}, {"pid", 41}, {"is_focused", true}}}), ""},
      {json::Value::array({{{"id", "w-1"}, {"pid", 41}}}),
       "No app window is in front. Bring the app you want forward (launch_app, or act on one of "
       "its elements), then take a new screenshot."},
      {json::Value::array({{{"id", "w-1"}, {"pid", 41}, {"is_focused", true}},
                           {{"id", "w-2"}, {"pid", 41}, {"is_focused", true}}}),
       "This device cannot tell which window is in front right now. Try again in a moment."},
      {json::Value::array({{{"id", "w-1"}, {"pid", 42}, {"is_focused", true}}}), "(refused)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windows.dump());
    overlay_.on_data({"list-windows"}, c.windows);
    auto pressed = key("tab");
    if (c.sentence.empty()) {
      ASSERT_TRUE(pressed) << failure(pressed);
      // --headed is present although the call did not ask for `physical`, unlike press_keys, which
      // adds it only on request.
      EXPECT_EQ(last_command(), (Args{"press", "--headed", "--app=mspaint.exe", "--", "tab"}));
      continue;
    }
    ASSERT_FALSE(pressed);
    if (c.sentence == "(refused)") {
      // A window of a process with no identity.
      EXPECT_EQ(pressed.error().reason.kind, GateKind::kUnidentified);
    } else {
      EXPECT_EQ(pressed.error().sentence, c.sentence);
    }
    // Shows that the refusal came before the press. at(0) throws on an empty list, so this also
    // needs some command, such as the window query, to have been sent.
    EXPECT_NE(last_command().at(0), "press");
  }
}

TEST_F(ActingTest, TextLimitCountsBytesAndCharacters) {
  std::string three_byte;
  for (int i = 0; i < 4000; ++i) three_byte += "\xE2\x82\xAC";  // €
  // Two limits apply together. 4000 letters pass and 4001 fail on the character count, while 4000
  // euro signs are within that count but take 4000 * 3 = 12000 bytes, over the limit of 10000.
  // Empty text is accepted.
  const std::vector<std::pair<std::string, bool>> cases = {{std::string(4000, 'a'), true},
                                                           {std::string(4001, 'a'), false},
                                                           {three_byte, false},
                                                           {"", true}};
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text.size());
    auto checked = text_limit_check(text);
    EXPECT_EQ(checked.has_value(), ok);
    if (!ok) {
      EXPECT_EQ(checked.error().sentence,
                "Keep one action's text under 4000 characters (10000 bytes). Send longer text as "
                "several type actions.");
    }
  }
}

TEST_F(ActingTest, FocusedRefFindTakesTheDeepestThenTheLast) {
  const json::Value focused = json::Value::array({"focused"});
  // Focused nodes compete by depth first: e1 is at the top, while e3 and e5 are both two levels
  // down, so the later one, e5, wins. The last branch comes later still, but its ref is a number
  // and its child has none, so neither can be returned.
  const json::Value tree = {
      {"ref_id", "@a:e1"},
      {"states", focused},
      {"children",
       {{{"ref_id", "@a:e2"},
         {"children", {{{"ref_id", "@a:e3"}, {"states", {"enabled", "focused"}}}}}},
        {{"ref_id", "@a:e4"}, {"children", {{{"ref_id", "@a:e5"}, {"states", focused}}}}},
        {{"ref_id", 6}, {"states", focused}, {"children", {{{"states", focused}}}}}}}};
  EXPECT_EQ(focused_ref_find(tree), "@a:e5");
  // `states` must be an array. A bare string "focused" does not count, even on a node with a valid
  // ref.
  EXPECT_EQ(focused_ref_find({{"ref_id", "@a:e1"}, {"states", "focused"}}), std::nullopt);
}

TEST_F(ActingTest, AfterActionAnswers) {
  json::Value tree = {{"role", "window"}, {"children", json::Value::array()}};
  // Seven equal matches with 500-character values exceed both limits at once: the answer keeps
  // five matches and cuts each string to 400 characters plus an ellipsis.
  for (int i = 0; i < 7; ++i) {
    tree["children"].push_back({{"ref_id", "@s2:e" + std::to_string(i)},
                                {"role", "button"},
                                {"name", "Saved"},
                                {"value", std::string(500, 'x')}});
  }
  // The surface string has 401 characters, one more than is kept, so it checks the exact edge of
  // the cut.
  overlay_.on_data({"click"}, {{"after_action", {{"changed", true}}},
                               {"snapshot_id", "s2"},
                               {"tree", tree},
                               {"surfaces", json::Value::array({std::string(401, 's')})}});
  auto matched =
      call("act", {{"ref", "@s1:e1"}, {"action", "click"}, {"until", {{"text", "saved"}}}});
  ASSERT_TRUE(matched) << failure(matched);
  const json::Value answer = json::Value::parse(result_text(*matched));
  EXPECT_EQ(answer["after_action"], json::Value({{"changed", true}}));
  // The selector repeats the condition as sent to the helper, in the caller's lower case, yet it
  // matches buttons named "Saved": the comparison ignores case.
  EXPECT_EQ(answer["until"],
            json::Value({{"matched", true}, {"selector", ":saved"}, {"snapshot_id", "s2"}}));
  ASSERT_EQ(answer["matches"].size(), 5u);
  EXPECT_EQ(answer["matches"][0]["value"], std::string(400, 'x') + "…");
  EXPECT_EQ(answer["surfaces"][0], std::string(400, 's') + "…");
  // The snapshot taken after the action is current at once.
  EXPECT_TRUE(element_ref_lookup(state_, "@s2:e6"));

  // A reply about something that has gone carries no after_action, so the answer reports it as
  // null. The tree is sent too but is not copied into the answer.
  overlay_.on_data({"click"}, {{"gone", true}, {"target_absent", false}, {"tree", tree}});
  auto gone =
      call("act", {{"ref", "@s1:e1"}, {"action", "click"}, {"until_gone", {{"role", "dialog"}}}});
  ASSERT_TRUE(gone) << failure(gone);
  EXPECT_EQ(
      json::Value::parse(result_text(*gone)),
      json::Value({{"after_action", nullptr},
                   {"until", {{"gone", true}, {"selector", "dialog"}, {"target_absent", false}}}}));

  // Without the state after the action the helper's data is the answer.
  for (const json::Value& data :
       {json::Value::array({1, 2}), json::Value({{"after_action", nullptr}, {"ok", 1}})}) {
    overlay_.on_data({"click"}, data);
    auto plain = call("act", {{"ref", "@s1:e1"}, {"action", "click"}, {"until", {{"text", "x"}}}});
    ASSERT_TRUE(plain) << failure(plain);
    EXPECT_EQ(json::Value::parse(result_text(*plain)), data);
  }

  // A long after_action is shortened once; the rest is kept.
  overlay_.on_data({"click"}, {{"after_action", {{"text", std::string(130000, 'a')}}},
                               {"snapshot_id", "s3"},
                               {"surfaces", {{"big", std::string(300, 'b')}}}});
  auto cut = call("act", {{"ref", "@s1:e1"}, {"action", "click"}, {"until", {{"text", "x"}}}});
  ASSERT_TRUE(cut) << failure(cut);
  const json::Value shortened = json::Value::parse(result_text(*cut));
  EXPECT_EQ(shortened["after_action"]["text"], std::string(400, 'a') + "…");
  EXPECT_EQ(shortened["surfaces"]["big"], std::string(300, 'b'));
}

TEST_F(ActingTest, AWaitThatTimesOutReportsTheDeliveredAction) {
  // Scripts the helper error for a condition that was not met in time. The click itself has been
  // sent by then, so the answer must warn against repeating it, since a second click could act
  // twice.
  HelperError timeout;
  timeout.code = "TIMEOUT";
  timeout.message = "condition not met";
  timeout.kind = "wait_timeout";
  overlay_.on({"click"}, RunOutcome(timeout));
  auto answer = call("act", {{"ref", "@s1:e1"},
                             {"action", "click"},
                             {"until_gone", {{"role", "dialog"}, {"timeout_ms", 800}}}});
  ASSERT_FALSE(answer);
  // The kind separates "acted, but the condition failed" from a plain helper error. The 800 ms in
  // the sentence is the caller's own timeout, which is below the cap.
  EXPECT_EQ(answer.error().kind, ToolErrorKind::kAfterCheck);
  EXPECT_EQ(failure(answer),
            "The action was delivered (unknown) but dialog was still there after 800 ms. Do not "
            "repeat it: read the state (snapshot or find).");
  // The same error without a condition is the helper's own.
  auto plain = call("act", {{"ref", "@s1:e1"}, {"action", "click"}});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, ToolErrorKind::kHelperError);
}

// Adds what the approval checks need: a digest on the claim and a list of outward phrases in the
// arguments of each call.
class ActingLookTest : public ActingTest {
 protected:
  ActingLookTest() { claim_.digest_set("d1"); }

  // One call carrying the outward list {"send"}; `kind` attended or approved.
  ToolAnswer looked(std::string name, json::Value arguments,
                    AttendanceKind kind = AttendanceKind::kAttended) {
    // The phrase list travels inside the arguments under `_look`. With "send" in it, pressing the
    // button e1 needs approval, while e4 stays free to use.
    arguments["_look"] = {{"outward", {"send"}}};
    tool_call_context_new(
        claim_, {std::string(kAgent), "look-" + std::to_string(++calls_), now(), kind}, now());
    // Set again after the new call context is built, so a card requested in one call and its
    // approval in the next run under the same digest.
    claim_.digest_set("d1");
    overlay_.commands.clear();
    return run_sync(computer_tool_call(computer_tool_bodies(), context_, std::move(name),
                                       std::move(arguments)));
  }
  // Ignores list-apps, which is sent just to resolve the app. Any other command counts as having
  // run, so a refusal that still took a snapshot would be noticed.
  bool ran() const {
    for (const Args& command : overlay_.commands) {
      if (command[0] != "list-apps") return true;
    }
    return false;
  }
};

TEST_F(ActingLookTest, AClickOnAStoredSendButtonWaitsForTheCard) {
  const json::Value click = {{"ref", "@s1:e1"}, {"action", "click"}};
  auto first = looked("act", click);
  ASSERT_FALSE(first);
  ASSERT_EQ(first.error().kind, ToolErrorKind::kRefused);
  // Requesting the approval is a needed step and not just a way to read the text: the approved
  // call below relies on the card made here.
  const std::string text = result_text(tool_approval_request(context_, first.error().reason));
  EXPECT_EQ(
      text.substr(0, text.find(' ', text.find('}'))),
      R"(computer_needs_approval: {"attended":true,"target":{"kind":"outward","name":"Send","role":"button"},"targets":[{"kind":"outward","name":"Send","role":"button"}]})");
  EXPECT_NE(text.find("it presses \"Send\""), std::string::npos) << text;
  EXPECT_FALSE(ran());

  auto approved = looked("act", click, AttendanceKind::kApproved);
  ASSERT_TRUE(approved) << failure(approved);
  EXPECT_EQ(last_command(), (Args{"click", "--timeout-ms=30000", "--", "@s1:e1"}));
  // The same call marked approved a second time is refused, because one approval covers one run.
  auto third = looked("act", click, AttendanceKind::kApproved);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, ToolErrorKind::kRefused);
}

TEST_F(ActingLookTest, StoredNodesJudgeTypingAndClicks) {
  struct Case {
    std::string tool;
    json::Value arguments;
    std::optional<std::string> kind;  // none: it runs
  };
  // The target's stored node decides the kind. The look comes before the argument check, so
  // set_value on e3 without a value still reports "secret". Focusing e1 runs because it does not
  // press the button. e9 is not in the snapshot: a click on it runs, but typing is refused because
  // the field cannot be judged.
  const std::vector<Case> cases = {
      {"act", {{"ref", "@s1:e3"}, {"action", "set_value"}, {"value", "pw"}}, "secret"},
      {"act", {{"ref", "@s1:e3"}, {"action", "set_value"}}, "secret"},
      {"act", {{"ref", "@s1:e2"}, {"action", "type"}, {"value", "4111"}}, "payment"},
      {"type_text", {{"ref", "@s1:e2"}, {"text", "4111"}}, "payment"},
      {"act", {{"ref", "@s1:e1"}, {"action", "focus"}}, std::nullopt},
      {"act", {{"ref", "@s1:e4"}, {"action", "type"}, {"value", "hi"}}, std::nullopt},
      {"act", {{"ref", "@s1:e9"}, {"action", "click"}}, std::nullopt},
      {"act", {{"ref", "@s1:e9"}, {"action", "type"}, {"value", "hi"}}, "unreadable"},
      // This device cannot see the field a line break would submit.
      {"type_text", {{"ref", "@s1:e4"}, {"text", "hi\n"}}, "unreadable"},
      {"press_keys", {{"app", std::string(kPaint)}, {"keys", "enter"}}, "unreadable"},
      {"press_keys", {{"app", std::string(kPaint)}, {"keys", "tab"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    auto answer = looked(c.tool, c.arguments);
    // Rows without a kind must both succeed and send something. Checking the log as well catches a
    // success that never reached the helper.
    if (!c.kind) {
      EXPECT_TRUE(answer) << failure(answer);
      EXPECT_TRUE(ran());
      continue;
    }
    ASSERT_FALSE(answer);
    ASSERT_EQ(answer.error().kind, ToolErrorKind::kRefused) << failure(answer);
    EXPECT_EQ(answer.error().reason.card.headline.kind, *c.kind);
    EXPECT_FALSE(ran());
  }
}

TEST_F(ActingLookTest, ReturnPressesAreKeyedByTheirTarget) {
  // A carded Return for the app is not approved by a repeat of the modified press.
  auto plain = looked("press_keys", {{"app", std::string(kPaint)}, {"keys", "shift+enter"}});
  ASSERT_FALSE(plain);
  tool_approval_request(context_, plain.error().reason);
  auto modified = looked("press_keys", {{"app", std::string(kPaint)}, {"keys", "ctrl+return"}},
                         AttendanceKind::kApproved);
  EXPECT_FALSE(modified);
  EXPECT_FALSE(ran());
  // Asks for a new card and then repeats exactly the same keys as approved, which runs. This shows
  // that the refusal above came from the different modifier.
  auto again = looked("press_keys", {{"app", std::string(kPaint)}, {"keys", "shift+enter"}});
  ASSERT_FALSE(again);
  tool_approval_request(context_, again.error().reason);
  auto same = looked("press_keys", {{"app", std::string(kPaint)}, {"keys", "shift+enter"}},
                     AttendanceKind::kApproved);
  EXPECT_TRUE(same) << failure(same);
}

TEST_F(ActingTest, EscapeGivesUpTheShortcutWhileItIsPressed) {
  // Each event pairs the typing flag with the number of commands sent so far, which places the
  // change of the shortcut between two helper commands.
  std::vector<std::pair<bool, std::size_t>> events;  // typing, commands run so far
  state_.in_use_hook_set([&](const EscapeEvent& event) {
    if (std::holds_alternative<EscapeSuspensionChanged>(event)) {
      events.emplace_back(state_.typing.load(), overlay_.commands.size());
    }
  });
  HelperError broken;
  broken.code = "BROKEN";
  broken.message = "no";
  // Runs once with a working press and once with a failing one. The shortcut must be taken back
  // either way, or it would stay given up after an error.
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    if (fails) overlay_.on({"press"}, RunOutcome(broken));
    events.clear();
    auto answer = call("press_keys", {{"app", std::string(kPaint)}, {"keys", "Esc"}});
    EXPECT_EQ(answer.has_value(), !fails);
    // "Esc" is sent under its full name, "escape".
    EXPECT_EQ(last_command(), (Args{"press", "--app=mspaint.exe", "--", "escape"}));
    // Given up after list-apps and before the press; taken again after it.
    EXPECT_EQ(events, (std::vector<std::pair<bool, std::size_t>>{{true, 1}, {false, 2}}));
    EXPECT_FALSE(state_.typing.load());
  }
  events.clear();
  // With a modifier the press is not a plain Escape, so the shortcut stays in place and no event
  // is raised.
  ASSERT_FALSE(call("press_keys", {{"app", std::string(kPaint)}, {"keys", "shift+escape"}}));
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace tessary::computer
