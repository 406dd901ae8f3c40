/*
 * Drives the reading tools against a scripted overlay that returns canned answers and keeps the
 * commands it was sent. The tests compare whole command lines, the refusal sentences and what ends
 * up in the snapshot ledger. The fixture's context and ledger last for a whole test, so a snapshot
 * recorded by one call can serve as the root or ref of a later one, and the order of calls within
 * a test matters. Commands are cleared before each call made through the fixture's helper, so what
 * is inspected belongs to the latest call.
 */
#include "computer/tools/reading_tools.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "computer/tools/element_ref.hpp"
#include "computer/tools/scripted_overlay.hpp"

namespace tessary::computer {
namespace {

using namespace testing;
using Args = std::vector<std::string>;

constexpr std::string_view kExcel = "C:\\Office\\EXCEL.EXE";
constexpr std::string_view kNote =
    "This is a skeleton: this app is too dense for a full tree. Drill into a region with "
    "root=<ref>, or use find.";

// Sets up two running apps, Excel as pid 61 and Notepad as pid 41, with one window each: w-1 for
// Excel and w-2 for Notepad. The window refusals depend on that pairing. The canned snapshot and
// find answers carry the ids s1 and f1, under which they are recorded.
class ReadingToolsTest : public AppCallTest {
 protected:
  ReadingToolsTest() {
    running({{61, "EXCEL.EXE", std::string(kExcel)}, {41, "notepad.exe", std::string(kNotepad)}});
    overlay_.on_data({"snapshot"}, {{"snapshot_id", "s1"}, {"tree", {{"ref_id", "@s1:e1"}}}});
    overlay_.on_data({"find"}, {{"snapshot_id", "f1"}, {"matches", json::Value::array()}});
    overlay_.on_data({"list-windows"},
                     json::Value::array({{{"id", "w-1"}, {"pid", 61}, {"title", "Book1"}},
                                         {{"id", "w-2"}, {"pid", 41}, {"title", "Notes"}}}));
  }

  // Runs one tool with a fresh call id; the command it sent last (none: empty).
  ToolAnswer call(const auto& tool, json::Value arguments) {
    // The counter gives call-1, call-2 and so on, so no two calls in a test share an id.
    attendance(AttendanceKind::kAttended, "call-" + std::to_string(++calls_));
    overlay_.commands.clear();
    return run_sync(tool(context_, arguments));
  }
  Args last_command() const {
    return overlay_.commands.empty() ? Args{} : overlay_.commands.back();
  }
  // Drops the first command, the list-apps that resolving the app sends. At least one command must
  // have been sent, since the range starts one past the beginning.
  std::vector<Args> commands_after_list_apps() const {
    return {overlay_.commands.begin() + 1, overlay_.commands.end()};
  }

  int calls_ = 0;
};

TEST_F(ReadingToolsTest, SnapshotCommandLinesAndTheSkeletonNote) {
  struct Case {
    json::Value arguments;
    Args command;
    bool note;
  };
  const std::string excel(kExcel);
  // The cases cover each way to the skeleton choice: default for a dense app, "yes" ignored as not
  // a boolean, a surface other than the window, explicit false and true, and an app that is not
  // dense. The root case also passes a skeleton and an unknown surface to show that neither is
  // read.
  const std::vector<Case> cases = {
      {{{"app", excel}},
       {"snapshot", "--app=EXCEL.EXE", "--skeleton", "-i", "--compact", "--timeout-ms=15000"},
       true},
      {{{"app", excel}, {"surface", "window"}, {"skeleton", "yes"}},
       {"snapshot", "--app=EXCEL.EXE", "--surface=window", "--skeleton", "-i", "--compact",
        "--timeout-ms=15000"},
       true},
      {{{"app", excel}, {"surface", "menu"}},
       {"snapshot", "--app=EXCEL.EXE", "--surface=menu", "-i", "--compact", "--timeout-ms=15000"},
       false},
      {{{"app", excel}, {"skeleton", false}},
       {"snapshot", "--app=EXCEL.EXE", "-i", "--compact", "--timeout-ms=15000"},
       false},
      {{{"app", excel}, {"skeleton", true}, {"window_id", "w-1"}},
       {"snapshot", "--app=EXCEL.EXE", "--window-id=w-1", "--skeleton", "-i", "--compact",
        "--timeout-ms=15000"},
       false},
      {{{"app", excel}, {"root", "@s1:e1"}, {"skeleton", true}, {"surface", "bogus"}},
       {"snapshot", "--root=@s1:e1", "-i", "--compact", "--timeout-ms=15000"},
       false},
      {{{"app", std::string(kNotepad)}},
       {"snapshot", "--app=notepad.exe", "-i", "--compact", "--timeout-ms=15000"},
       false},
  };
  // The root case needs a snapshot of this Excel in the ledger.
  snapshot_ledger_record(state_, {{"snapshot_id", "s1"}},
                         ResolvedApp{"EXCEL.EXE", excel, excel, 61});
  for (const Case& c : cases) {
    const auto answer = call(snapshot_tool, c.arguments);
    ASSERT_TRUE(answer.has_value()) << json::to_json(c.arguments) << ": " << told(answer.error());
    EXPECT_EQ(last_command(), c.command) << json::to_json(c.arguments);
    const std::string text = result_text(*answer);
    EXPECT_EQ(text.find(kNote) != std::string::npos, c.note) << json::to_json(c.arguments);
  }
  // The scripted snapshot answers all have the id s1, so each recording replaces the owner of the
  // one before. Notepad is the last case and therefore owns s1 in the end; moving that case would
  // change this result.
  EXPECT_EQ(snapshot_ledger_find(state_, "s1"), (SnapshotOwner{std::string(kNotepad), 41}));

  // The note replaces the helper's and goes only onto objects.
  overlay_.on_data({"snapshot"}, {{"snapshot_id", "s2"}, {"note", "helper's"}});
  EXPECT_EQ(result_text(*call(snapshot_tool, {{"app", excel}})),
            R"({"note":")" + std::string(kNote) + R"(","snapshot_id":"s2"})");
  // An array answer comes back unchanged even though a note was due for this dense app.
  overlay_.on_data({"snapshot"}, json::Value::array({1}));
  EXPECT_EQ(result_text(*call(snapshot_tool, {{"app", excel}})), "[1]");
}

TEST_F(ReadingToolsTest, SnapshotRefusals) {
  const std::string excel(kExcel);
  struct Case {
    json::Value arguments;
    std::string sentence;
  };
  // Makes n1 a known snapshot, but of Notepad, so the root case below fails on ownership rather
  // than on an unknown ref.
  snapshot_ledger_record(state_, {{"snapshot_id", "n1"}},
                         ResolvedApp{"notepad.exe", std::string(kNotepad), "", 41});
  const std::vector<Case> cases = {
      {{{"app", excel}, {"surface", "Menu"}}, "`surface` Menu is not supported."},
      {{{"app", excel}, {"window_id", "w-2"}}, "w-2 is not a window of EXCEL.EXE."},
      {{{"app", excel}, {"window_id", "w-9"}}, "w-9 is not a window of EXCEL.EXE."},
      {{{"app", excel}, {"root", "@n1:e1"}},
       "That ref belongs to another app or an earlier run of this one. Take a new snapshot."},
      {json::Value::object(), "`app` is required."},
  };
  for (const Case& c : cases) {
    const auto answer = call(snapshot_tool, c.arguments);
    ASSERT_FALSE(answer.has_value()) << json::to_json(c.arguments);
    EXPECT_EQ(answer.error().sentence, c.sentence);
    // A refusal may follow list-apps or list-windows, but no snapshot command may have gone out.
    // Without an app nothing is sent at all, and the empty string stands in for the missing
    // command.
    EXPECT_NE(last_command().empty() ? "" : last_command()[0], "snapshot");
  }
}

TEST_F(ReadingToolsTest, AnswersUpToTheSizeLimitAreSentAndLargerOnesStayRecorded) {
  const std::string excel(kExcel);
  json::Value big = {{"snapshot_id", "big"}, {"tree", {{"name", ""}}}};
  // Measures the JSON with an empty name. Each "x" then adds exactly one byte because it needs no
  // escaping, so filling with the limit minus this base lands on the limit itself.
  const std::size_t base = tool_json_text(big).size();
  big["tree"]["name"] = std::string(kReadingAnswerMaxBytes - base, 'x');
  ASSERT_EQ(tool_json_text(big).size(), kReadingAnswerMaxBytes);
  overlay_.on_data({"snapshot"}, big);
  // skeleton false keeps the note out; for Excel it would otherwise be added and push the answer
  // over the limit.
  EXPECT_TRUE(call(snapshot_tool, {{"app", excel}, {"skeleton", false}}).has_value());

  // "bigger" is three characters longer than "big", so the answer is now 122,883 bytes, three over
  // the limit.
  big["snapshot_id"] = "bigger";
  overlay_.on_data({"snapshot"}, big);
  const auto refused = call(snapshot_tool, {{"app", excel}, {"skeleton", false}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().sentence.starts_with("That snapshot is too large to send."));
  // The ledger knows the id although the answer was refused, because recording comes before the
  // size check.
  EXPECT_TRUE(snapshot_ledger_find(state_, "bigger").has_value());

  // The same oversized answer through find must give find's own advice, which the tool passes to
  // the shared runner.
  overlay_.on_data({"find"}, big);
  const auto matches = call(find_tool, {{"app", excel}, {"name", "x"}});
  ASSERT_FALSE(matches.has_value());
  EXPECT_EQ(matches.error().sentence,
            "Too many matches to send. Add role, a fuller name, exact: true, or root.");
}

TEST_F(ReadingToolsTest, FindCommandLinesAndWhereItsRefusalsFall) {
  const std::string excel(kExcel);
  std::string accented;
  // 500 two-byte characters make 1000 bytes, which shows that the limit counts characters: this
  // length is accepted, and one character more is refused at the end of the test.
  for (int i = 0; i < 500; ++i) accented += "\xc3\xa9";
  auto answer = call(find_tool, {{"app", excel},
                                 {"role", accented},
                                 {"name", "Save"},
                                 {"exact", true},
                                 {"surface", "sheet"},
                                 {"window_id", "w-1"}});
  ASSERT_TRUE(answer.has_value()) << told(answer.error());
  // The window is checked with list-windows before the search is sent. The options follow the
  // tool's fixed order, with role before name, whatever order the arguments had.
  EXPECT_EQ(
      commands_after_list_apps(),
      (std::vector<Args>{{"list-windows", "--app=EXCEL.EXE"},
                         {"find", "--app=EXCEL.EXE", "--surface=sheet", "--window-id=w-1",
                          "--role=" + accented, "--name=Save", "--exact", "--timeout-ms=15000"}}));
  EXPECT_TRUE(snapshot_ledger_find(state_, "f1").has_value());

  // A match's ref works as a root afterwards.
  overlay_.on_data(
      {"find"}, {{"snapshot_id", "f2"}, {"matches", json::Value::array({{{"ref_id", "@f2:e4"}}})}});
  // This call records f2 under Excel, which the root call below needs. Its "exact" is a string,
  // not a boolean true, so no --exact appears.
  ASSERT_TRUE(call(find_tool, {{"app", excel}, {"name", "Save"}, {"exact", "yes"}}).has_value());
  EXPECT_EQ(last_command(), (Args{"find", "--app=EXCEL.EXE", "--name=Save", "--timeout-ms=15000"}));
  // w-9 does not exist, yet the call succeeds: with a root the window is not looked up.
  ASSERT_TRUE(call(find_tool,
                   {{"app", excel}, {"root", "@f2:e4"}, {"role", "button"}, {"window_id", "w-9"}})
                  .has_value());
  EXPECT_EQ(last_command(), (Args{"find", "--root=@f2:e4", "--role=button", "--timeout-ms=15000"}));

  answer = call(find_tool, {{"app", excel}, {"root", "@f2:e4"}, {"surface", "menu"}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().sentence, "Pass root or surface to find, not both.");
  // Just the app was resolved, so the conflict is refused before anything is searched.
  EXPECT_EQ(overlay_.commands, (std::vector<Args>{{"list-apps"}}));

  answer = call(find_tool, {{"app", excel}, {"window_id", "w-1"}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().sentence,
            "find needs `role` or `name`. To read everything, use snapshot.");
  // list-windows was still sent, which fixes that the missing role and name are noticed after the
  // window check.
  EXPECT_EQ(last_command(), (Args{"list-windows", "--app=EXCEL.EXE"}));

  // The appended "e" makes 501 characters. The valid name does not save the call, as both values
  // are checked.
  answer = call(find_tool, {{"app", excel}, {"name", "ok"}, {"role", accented + "e"}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().sentence, "Keep `role` under 500 characters.");
}

TEST_F(ReadingToolsTest, GetReadsOnePropertyOfACurrentRef) {
  const std::string excel(kExcel);
  // The property read takes no app argument, so the ref must lead to one through the ledger: s1
  // belongs to the running Excel, pid 61.
  snapshot_ledger_record(state_, {{"snapshot_id", "s1"}},
                         ResolvedApp{"EXCEL.EXE", excel, excel, 61});
  overlay_.on_data({"get"}, {{"value", "12"}});
  overlay_.on_data({"is"}, {{"enabled", true}});
  auto answer = call(get_tool, {{"ref", "@s1:e3"}, {"property", "value"}});
  ASSERT_TRUE(answer.has_value()) << told(answer.error());
  EXPECT_EQ(result_text(*answer), R"({"value":"12"})");
  EXPECT_EQ(last_command(), (Args{"get", "--property=value", "--", "@s1:e3"}));
  // "enabled" is the one property that switches the helper's command from "get" to "is".
  answer = call(get_tool, {{"ref", "@s1:e3"}, {"property", "enabled"}});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(last_command(), (Args{"is", "--property=enabled", "--", "@s1:e3"}));

  // The property is judged before the ref; both are required.
  answer = call(get_tool, {{"ref", "junk"}, {"property", "Value"}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().sentence, "`property` Value is not supported.");
  EXPECT_TRUE(overlay_.commands.empty());
  answer = call(get_tool, {{"property", "value"}});
  EXPECT_EQ(answer.error().sentence, "`ref` is required.");
  // "states" is a supported property, so this call gets past the property check and fails on zz,
  // an id that was never recorded.
  answer = call(get_tool, {{"ref", "@zz:e1"}, {"property", "states"}});
  EXPECT_EQ(answer.error().sentence,
            "That ref is not from a current snapshot. Take a new snapshot.");
}

// The name must match as a whole, in any case, and as the last path component. A suffix
// (excel.exe.bak), a prefix (myexcel.exe) or a folder named excel.exe does not make an app dense.
TEST(DenseAppTest, NamesTheExecutableWhole) {
  EXPECT_TRUE(app_is_dense("C:\\Office\\EXCEL.EXE"));
  EXPECT_TRUE(app_is_dense("C:\\x\\Ms-Teams.exe"));
  EXPECT_TRUE(app_is_dense("code.exe"));
  EXPECT_FALSE(app_is_dense("C:\\x\\excel.exe.bak"));
  EXPECT_FALSE(app_is_dense("C:\\x\\myexcel.exe"));
  EXPECT_FALSE(app_is_dense("C:\\excel.exe\\other.exe"));
}

}  // namespace
}  // namespace tessary::computer
