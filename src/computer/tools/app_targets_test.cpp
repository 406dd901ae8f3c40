/*
 * These tests drive app_resolve, list_apps_run and the three app tools through the AppCallTest
 * fixture, with a scripted overlay in place of the helper. A test sets up the running processes,
 * the policy and the attendance, makes a call, then checks the answer or the refusal. Many also
 * check what the call left behind: the commands sent, the acting record, the target cell, the
 * claim or the asks. State carries over between the steps of one test, so the order of the steps
 * matters, and a step that stands for a separate call sets a new call id.
 */
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "computer/claims.hpp"
#include "computer/gate_reason.hpp"
#include "computer/tools/app_resolve.hpp"
#include "computer/tools/app_tools.hpp"
#include "computer/tools/gate.hpp"
#include "computer/tools/scripted_overlay.hpp"
#include "computer/tools/steps/app_pin.hpp"
#include "computer/tools/tools_test_support.hpp"

namespace tessary::computer {
namespace {

using namespace testing;

// The id is typed in a different case from the one the process reports, and a second app is
// running, so the match has to ignore case and still pick process 41.
TEST_F(AppCallTest, ResolvesTheOneRunningInstanceOfAnId) {
  running({{41, "notepad.exe", std::string(kNotepad)}, {42, "mspaint.exe", std::string(kPaint)}});
  const auto app = resolve("c:\\WINDOWS\\Notepad.EXE");
  ASSERT_TRUE(app.has_value()) << told(app.error());
  // The first field is the helper's name for the app, while id and path come from the process
  // identity, so the typed spelling does not survive into the result. The last field is the
  // process id.
  EXPECT_EQ(*app, (ResolvedApp{"notepad.exe", std::string(kNotepad), std::string(kNotepad), 41}));
  EXPECT_EQ(call_target_copy(&cell_),
            (CallTarget{std::string(kNotepad), std::string(kNotepad), "notepad.exe"}));
  // The acting record takes the helper's name for the app, not its id. The launch test further
  // down expects the path there instead.
  EXPECT_EQ(*state_.acting.lock(), (ActingRecord{std::string(kAgent), "notepad.exe"}));
  // Resolving costs one helper command. A second entry here would mean that app_resolve had begun
  // to ask the helper for more.
  EXPECT_EQ(overlay_.commands, (std::vector<std::vector<std::string>>{{"list-apps"}}));
}

// Each case has its own process list and its exact sentence. Two copies share one id, so the id
// fits both 41 and 42. In the shared name case the ids differ, but "Paint" and "paint.EXE" count
// as the same name once case and the ending are ignored. A name is what the helper is given, so
// two apps under one name cannot be told apart. The case that is not running repeats the caller's
// own spelling.
TEST_F(AppCallTest, RefusesWhatItCannotTellApartOrMayNotUse) {
  struct Case {
    std::string label;
    std::vector<Process> processes;
    std::string text;
    std::string told;
  };
  const std::string paint(kPaint);
  const std::vector<Case> cases = {
      {"two copies",
       {{41, "mspaint.exe", paint}, {42, "mspaint.exe", paint}},
       paint,
       "Several copies of mspaint.exe are running, so this device cannot tell which one you "
       "mean."},
      {"a shared name",
       {{41, "Paint", paint}, {42, "paint.EXE", "C:\\Other\\paint.exe"}},
       paint,
       "More than one running app is named Paint, so this device cannot tell them apart."},
      {"not running",
       {{41, "notepad.exe", std::string(kNotepad)}},
       "c:\\windows\\system32\\MSPAINT.exe",
       "c:\\windows\\system32\\MSPAINT.exe is not running. Open it with launch_app."},
      {"protected",
       {{41, "KeePassXC", "C:\\Apps\\KeePassXC.exe"}},
       "C:\\Apps\\KeePassXC.exe",
       computer_gate_message(GateReason::with_text(GateKind::kProtected, "KeePassXC"))},
  };
  for (const Case& c : cases) {
    running(c.processes);
    const auto app = resolve(c.text);
    ASSERT_FALSE(app.has_value()) << c.label;
    EXPECT_EQ(told(app.error()), c.told) << c.label;
  }
  // Checked once after the loop, so it covers all the cases: a refused resolve must not mark the
  // agent as acting in an app.
  EXPECT_FALSE(state_.acting.lock()->has_value());
}

// The steps build on each other. Policy and attendance stay as last set until a step changes them,
// so moving a step changes what the later ones test.
TEST_F(AppCallTest, RefusalsTellWhatThePersonCanDo) {
  const std::string paint(kPaint);
  running({{41, "mspaint.exe", paint}, {43, "cmd.exe", std::string(kTerminal)}});

  // An id of an allowed app is needed; a name never matches one.
  policy(false, {{paint, "Paint", paint, false}});
  // "Paint" is the display name of the allowed entry, yet the text is refused as it was given,
  // because the match is on the id.
  auto app = resolve("Paint");
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().reason, GateReason::with_text(GateKind::kNotAllowed, "Paint"));

  // Unattended, allowed but not Always: the person can approve or mark it Always.
  attendance(AttendanceKind::kUnattended);
  // The entry's last field is false, so the app is allowed but not for unattended calls. The
  // refusal changes kind because the attended record would let the same app through.
  app = resolve(paint);
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(told(app.error()),
            "computer_needs_approval: " + computer_gate_message(GateReason::with_text(
                                              GateKind::kNeedsAttendance, "mspaint.exe")));

  // Attended and running but not allowed: the person can allow it now.
  attendance(AttendanceKind::kAttended);
  policy(false, {});
  app = resolve(paint);
  ASSERT_FALSE(app.has_value());
  // The display name is "mspaint", without the ending of the helper's "mspaint.exe". The id and
  // the path are the same string here.
  const GateReason not_enabled = GateReason::not_enabled("mspaint", paint, paint);
  EXPECT_EQ(app.error().reason, not_enabled);
  EXPECT_EQ(
      told(app.error()),
      R"(computer_needs_approval: {"app":{"id":"C:\\Windows\\System32\\mspaint.exe","name":"mspaint","path":"C:\\Windows\\System32\\mspaint.exe"},"attended":true} )" +
          computer_gate_message(not_enabled));
  // Exactly one ask shows that the two earlier refusals in this test recorded none. Only the
  // not-enabled refusal offers the person something to allow.
  ASSERT_EQ(state_.asks.lock()->size(), 1u);
  EXPECT_EQ((*state_.asks.lock())[0].app.id, paint);

  // Approved is not attended: no offer to allow it now.
  attendance(AttendanceKind::kApproved);
  app = resolve(paint);
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().reason.kind, GateKind::kNotAllowed);

  // Any app and a terminal: offered when attended, refused unattended.
  policy(true, {});
  attendance(AttendanceKind::kAttended);
  // The any-app policy does not cover a terminal by itself. Attended, the refusal becomes an offer
  // to allow it. Unattended, it stays not-allowed, and no needs-attendance appears because the
  // attended record would not allow it either.
  app = resolve(std::string(kTerminal));
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().reason.kind, GateKind::kNotEnabled);
  attendance(AttendanceKind::kUnattended);
  app = resolve(std::string(kTerminal));
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().reason, GateReason::with_text(GateKind::kNotAllowed, "cmd.exe"));

  // With the agent switched off, the answer is kComputerOff although the any-app policy is still
  // in force, so the switch outranks the app rules.
  agent_enabled(false);
  app = resolve(paint);
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().reason.kind, GateKind::kComputerOff);
}

TEST_F(AppCallTest, ListAppsUnreadableAnswersFailTheCall) {
  // Three wrong shapes: a bare array, an object whose "apps" is a string, and null. All of them
  // must fail the call, not read as an empty list, which would tell the agent that the app is not
  // running.
  for (json::Value answer : {json::Value::array(), json::Value{{"apps", "x"}}, json::Value()}) {
    overlay_.on_data({"list-apps"}, answer);
    const auto app = resolve(std::string(kPaint));
    ASSERT_FALSE(app.has_value());
    EXPECT_EQ(app.error().kind, ToolErrorKind::kHelperFailed);
    EXPECT_EQ(app.error().failure, RunFailureKind::kUnreadable);
  }
  // Rows need a non-negative integer pid and a string name.
  overlay_.on_data({"list-apps"}, {{"apps",
                                    {{{"pid", -1}, {"name", "a"}},
                                     {{"pid", 1.5}, {"name", "b"}},
                                     {{"pid", 7}, {"name", 3}},
                                     "x",
                                     {{"pid", 8}, {"name", "ok"}}}}});
  // A bad row is dropped without failing the list. Of the five items, the negative pid, the
  // fractional pid, the numeric name and the bare string go, and pid 8 stays. It has no identity
  // because no process is set up for it.
  const auto rows = run_sync(list_apps_run(context_));
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, (std::vector<RunningApp>{{"ok", std::nullopt, 8}}));
}

TEST_F(AppCallTest, StepsPinHoldsOneAppAndOneRun) {
  const std::string paint(kPaint);
  running({{41, "mspaint.exe", paint}});
  // The pin holds the app id the call named, in any ASCII case.
  AppPin pin("c:\\windows\\system32\\MSPAINT.EXE");
  context_.pin = &pin;
  ASSERT_TRUE(resolve(paint).has_value());
  // The first resolve under a pin writes the process id into it. Later resolves under the same pin
  // are compared with that number.
  EXPECT_EQ(pin.run, 41u);
  // Same app and same path, but process 52 instead of the pinned 41. That counts as a restart,
  // since element references belong to one running instance.
  running({{52, "mspaint.exe", paint}});
  auto app = resolve(paint);
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().sentence,
            "mspaint.exe restarted during this steps call. Read the state before going on.");
  // Neither the app's name nor a longer id stands for the pinned id.
  for (const std::string& pinned : std::vector<std::string>{"mspaint.exe", paint + " "}) {
    // A pin with one extra space at its end must not match, which shows that the whole id is
    // compared and not just its beginning.
    AppPin other(pinned);
    context_.pin = &other;
    app = resolve(paint);
    ASSERT_FALSE(app.has_value());
    EXPECT_EQ(
        app.error().sentence,
        fmt::format("This step would reach mspaint.exe, not {}: one steps call acts in one app.",
                    pinned));
  }
}

TEST_F(AppCallTest, ListAppsShowsAllowedAppsWithTheirWindows) {
  const std::string paint(kPaint);
  policy(false, {{paint, "Paint", paint, false},
                 {"C:\\Apps\\Word.exe", "Word", "C:\\Apps\\Word.exe", false}});
  // Only process 41 becomes a row. The second app is not on the allowed list, the third has an
  // empty path and the fourth is a protected app, which gives the otherAppsRunning of 3 expected
  // below.
  running({{41, "mspaint.exe", paint},
           {42, "notepad.exe", std::string(kNotepad)},
           {43, "ghost", ""},
           {44, "KeePassXC", "C:\\Apps\\KeePassXC.exe"}});
  // Of four windows, two are kept. The numeric title of w-2 becomes an empty string, the window
  // without an id is dropped, and w-3 belongs to process 42, which has no row.
  overlay_.on_data({"list-windows"}, json::Value::array({
                                         {{"id", "w-1"}, {"pid", 41}, {"title", "Untitled"}},
                                         {{"id", "w-2"}, {"pid", 41}, {"title", 7}},
                                         {{"pid", 41}, {"title", "no id"}},
                                         {{"id", "w-3"}, {"pid", 42}, {"title", "Notes"}},
                                     }));
  const auto answer = run_sync(list_apps_tool(context_, json::Value::object()));
  ASSERT_TRUE(answer.has_value()) << told(answer.error());
  EXPECT_EQ(
      result_text(*answer),
      R"({"anyApp":false,"apps":[{"id":"C:\\Windows\\System32\\mspaint.exe","name":"mspaint.exe","physical":true,"running":true,"windows":[{"id":"w-1","title":"Untitled"},{"id":"w-2","title":""}]},{"id":"C:\\Apps\\Word.exe","name":"Word","physical":true,"running":false}],"note":"Other apps need the person to allow them in this agent's settings > Use my computer.","otherAppsRunning":3,"physical":true})");
  EXPECT_EQ(overlay_.commands,
            (std::vector<std::vector<std::string>>{{"list-apps"}, {"list-windows"}}));
  EXPECT_TRUE(claim_.claimed.load());

  // Every app allowed: the note stays; a failed window list leaves the windows empty.
  policy(true, {});
  // The allowed list is now empty, so the second app disappears from the answer, and the one
  // running app leaves a count of 0.
  running({{41, "mspaint.exe", paint}});
  overlay_.on({"list-windows"}, RunOutcome(RunFailureKind::kTimedOut));
  attendance(AttendanceKind::kAttended, "call-2");
  const auto second = run_sync(list_apps_tool(context_, json::Value::object()));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(
      result_text(*second),
      R"({"anyApp":true,"apps":[{"id":"C:\\Windows\\System32\\mspaint.exe","name":"mspaint.exe","physical":true,"running":true,"windows":[]}],"note":"Other apps need the person to allow them in this agent's settings > Use my computer.","otherAppsRunning":0,"physical":true})");

  // The same call id again: refused before the helper runs.
  overlay_.commands.clear();
  // Setting the same id again does not make a fresh call: the shared state remembers that call-2
  // was claimed. The empty command list proves that the claim comes before list-apps.
  attendance(AttendanceKind::kAttended, "call-2");
  const auto repeated = run_sync(list_apps_tool(context_, json::Value::object()));
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().reason.kind, GateKind::kAlreadySent);
  EXPECT_TRUE(overlay_.commands.empty());
}

TEST_F(AppCallTest, LaunchStartsOnlyACheckedExecutableAndVerifiesIt) {
  const std::string paint(kPaint);
  identities_.fingerprints[paint] = "1:2:3";
  const auto launch = [&](std::string app) {
    return run_sync(launch_app_tool(context_, {{"app", app}, {"intent", "Opening Paint"}}));
  };
  // Three texts that are not a plain full path: a bare file name, a path with arguments that still
  // ends in .exe, and a doubled separator. They are refused on form, as not-allowed, with the text
  // repeated.
  for (std::string bare : {"mspaint.exe", "C:\\Windows\\mspaint.exe -x.exe", "C:\\a\\\\b.exe"}) {
    const auto answer = launch(bare);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().reason, GateReason::with_text(GateKind::kNotAllowed, bare));
  }
  // The form is right, but no fingerprint is set up for this file, so the refusal changes to
  // kUnidentified. The empty command list below covers all four refusals so far.
  const auto unknown = launch("C:\\Apps\\Unknown.exe");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().reason.kind, GateKind::kUnidentified);
  EXPECT_TRUE(overlay_.commands.empty());

  overlay_.on_data({"launch"}, {{"pid", 77}, {"app", "mspaint.exe"}});
  // The helper claims to have started the right app, but process 77 reads as another executable.
  // The command has been sent by then, so this refusal comes from the check after the launch.
  identities_.processes[77] = std::string(kNotepad);
  const auto other = launch(paint);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().reason, GateReason::with_text(GateKind::kUnidentified, paint));

  // The same path in another case is accepted as the app that was asked for.
  identities_.processes[77] = "c:\\windows\\system32\\MSPAINT.EXE";
  attendance(AttendanceKind::kAttended, "call-2");
  const auto started = launch(paint);
  ASSERT_TRUE(started.has_value()) << told(started.error());
  EXPECT_EQ(result_text(*started), R"({"app":"mspaint.exe","pid":77})");
  EXPECT_EQ(overlay_.commands.back(), (std::vector<std::string>{"launch", "--", paint}));
  EXPECT_EQ(*state_.acting.lock(), (ActingRecord{std::string(kAgent), paint}));
  // Two labels for six launches: the four refused before the helper ran were never announced to
  // the person, and the one refused afterwards was.
  EXPECT_EQ(overlay_.labels.size(), 2u);
}

TEST_F(AppCallTest, OpenUrlChecksTheAddressFirstAndLaunchesTheBrowser) {
  const std::string edge = "C:\\Apps\\msedge.exe";
  running({{41, "msedge.exe", edge}});
  const auto open = [&](json::Value arguments) {
    return run_sync(open_url_tool(context_, arguments));
  };
  // Both arguments are bad, and the address error wins. Since no command was sent, the address is
  // checked before the app is looked up.
  const auto bad = open({{"app", "nothing"}, {"url", "https://user@example.com/"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().reason.kind, GateKind::kBadWebAddress);
  EXPECT_TRUE(overlay_.commands.empty());

  const auto opened = open({{"app", edge}, {"url", "HTTPS://Example.COM/A?b"}});
  ASSERT_TRUE(opened.has_value()) << told(opened.error());
  EXPECT_EQ(result_text(*opened), R"({"app":"msedge.exe","opened":true})");
  EXPECT_EQ(overlay_.launches,
            (std::vector<std::pair<std::string, std::string>>{{edge, "https://Example.COM/A?b"}}));
  EXPECT_TRUE(claim_.claimed.load());

  overlay_.launch_result(std::unexpected(RunFailureKind::kNotStarted));
  // The successful open used up the claim of the earlier call, so a new id is needed to get as far
  // as the failing launch.
  attendance(AttendanceKind::kAttended, "call-2");
  const auto failed = open({{"app", edge}, {"url", "http://example.com"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ToolErrorKind::kHelperFailed);
  EXPECT_EQ(failed.error().failure, RunFailureKind::kNotStarted);
}

}  // namespace
}  // namespace tessary::computer
