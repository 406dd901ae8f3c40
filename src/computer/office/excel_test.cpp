/*
 * Pins the Excel tools' checks and failure texts. The first tests feed tables of input to the pure
 * checks for cells, ranges, formulas and values, and compare the exact result or the whole refusal
 * sentence. The fixture then runs excel_result, and finally the registered tool bodies, against a
 * runner that answers from a queue and records its requests. An empty request list is therefore
 * the proof that a call stopped before the runner. Each coroutine is driven to its end by a local
 * io_context, so the tests read as plain synchronous code.
 */
#include "computer/office/excel.hpp"

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "computer/office/script_test_support.hpp"
#include "computer/tools/gate.hpp"
#include "computer/tools/tools_test_support.hpp"

namespace tessary::computer {
namespace {

using testing::ScriptedRunner;

// Gives the text the tables compare, so a reworded message fails here even when the error kind
// stays the same.
std::string sentence_of(const ToolError& error) { return tool_failure_text(error, true); }

// Parsing and lettering are checked together at the edges of the sheet. XFD is the last column:
// 24*676 + 6*26 + 4 = 16384, so XFE, one further, must be refused, as must row 1048577.
TEST(ExcelCells, A1CellsAndColumnLetters) {
  using Cell = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  // Near misses are refused, not repaired: a leading zero, a doubled "$", digits before letters, a
  // trailing space and a letter outside ASCII all give none. Lower-case letters are accepted.
  const std::vector<std::tuple<std::string, Cell>> cases = {
      {"A1", Cell({1, 1})},        {"$b$2", Cell({2, 2})},
      {"AA10", Cell({27, 10})},    {"xfd1048576", Cell({16384, 1048576})},
      {"A0", std::nullopt},        {"A01", std::nullopt},
      {"XFE1", std::nullopt},      {"A1048577", std::nullopt},
      {"A12345678", std::nullopt}, {"ABCD1", std::nullopt},
      {"1A", std::nullopt},        {"A", std::nullopt},
      {"$$A1", std::nullopt},      {"A1 ", std::nullopt},
      {"", std::nullopt},          {"Ä1", std::nullopt},
  };
  for (const auto& [text, cell] : cases) EXPECT_EQ(a1_cell_parse(text), cell) << text;
  // Column letters count in 26s without a zero digit, so the risky numbers sit where a letter is
  // added: 702 is 26*26 + 26, "ZZ", and 703 is 676 + 26 + 1, "AAA".
  const std::vector<std::tuple<std::uint32_t, std::string>> letters = {
      {1, "A"}, {26, "Z"}, {27, "AA"}, {52, "AZ"}, {702, "ZZ"}, {703, "AAA"}, {16384, "XFD"}};
  for (const auto& [number, text] : letters) {
    EXPECT_EQ(column_letters(number), text);
    // The round trip adds row 1 to the letters, so the two functions must agree on each number.
    EXPECT_EQ(a1_cell_parse(text + "1")->first, number);
  }
}

// The cell limit is tested from both sides: A1:T100 is 20*100 = 2000 cells and passes, while
// A1:BZ30 is 78*30 = 2340 and is refused.
TEST(ExcelRangeArgs, NormalisesAndRefuses) {
  struct Case {
    json::Value arguments;
    std::string result;  // the range, or the refusal
  };
  // The two names show that the name limit counts characters, not bytes. 256 ASCII letters are
  // refused, while 255 times "é" passes although it takes 510 bytes in UTF-8.
  const std::string long_name(256, 'n');
  std::string wide_name;
  for (int i = 0; i < 255; ++i) wide_name += "é";
  // A single cell comes back as a range with equal corners, "B2:B2", so later code has one form to
  // handle. Control characters in names are refused both from ASCII (a newline) and from beyond it
  // (U+0085).
  const std::vector<Case> cases = {
      {{{"range", "c12:a1"}}, "A1:C12"},
      {{{"range", "B2"}}, "B2:B2"},
      {{{"range", "$A$1:$B$2"}}, "A1:B2"},
      {{{"range", "A1:BZ30"}},
       "That range has more than 2000 cells. Split it into smaller ranges."},
      {{{"range", "A1:T100"}}, "A1:T100"},
      {{{"range", "A0"}}, "`range` must be an A1 range like A1:C12 or one cell like B2."},
      {{{"range", "A1:B2:C3"}}, "`range` must be an A1 range like A1:C12 or one cell like B2."},
      {json::Value::object(), "`range` is required."},
      {{{"range", "A1"}, {"sheet", long_name}},
       "`sheet` must be a plain name under 256 characters."},
      {{{"range", "A1"}, {"workbook", "Book\n1"}},
       "`workbook` must be a plain name under 256 characters."},
      {{{"range", "A1"}, {"workbook", "Book\u0085"}},
       "`workbook` must be a plain name under 256 characters."},
      {{{"range", "A1"}, {"workbook", wide_name}}, "A1:A1"},
  };
  // Success and refusal share one expected string; this works because no refusal sentence can be
  // mistaken for a range.
  for (const Case& c : cases) {
    auto range = excel_range_args(c.arguments);
    EXPECT_EQ(range ? range->range : sentence_of(range.error()), c.result) << c.arguments;
  }
  // An empty "sheet" counts as not given, so the field is nullopt and not an empty string. The
  // size is taken after the corners are swapped: columns A to C give 3, rows 1 to 12 give 12.
  auto named = excel_range_args({{"range", "c12:a1"}, {"workbook", "Q1.xlsx"}, {"sheet", ""}});
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, (ExcelRange{"A1:C12", 3, 12, "Q1.xlsx", std::nullopt}));
  // The absent sheet leaves no key in the script request, not even a null one.
  EXPECT_EQ(excel_script_op("read", &*named),
            (json::Value{{"op", "read"}, {"range", "A1:C12"}, {"workbook", "Q1.xlsx"}}));
}

// Each refused formula is matched to its exact reason, so the table also fixes which check wins
// when several could apply.
TEST(ExcelFormulaCheck, PlainFormulasPassAndReachingOutIsRefused) {
  const std::string outside =
      "Formulas that point outside this workbook (another file, a path, a link or a table "
      "reference like Table1[Col]) are refused. Use plain cell ranges like A1:A10 or "
      "Sheet2!B2:B9, or write the value instead.";
  // Names are expected in upper case because the refusal shows them that way: "=MyTotal" is
  // reported as MYTOTAL.
  auto not_ref = [](std::string name) {
    return name +
           " is not a cell reference or an allowed function. Use plain cell ranges like A1:A10, "
           "or write the value instead.";
  };
  // A prefix stays in the reported name, as in _XLFN.EVIL. The prefix alone does not make a
  // function allowed.
  auto not_allowed = [](std::string name) {
    return "The function " + name +
           " is not allowed in a formula here: only local maths, text, logic, date and lookup "
           "functions are. Write the value instead, or ask the person to add that formula.";
  };
  // Several entries come in pairs that show where quoting matters. "?" and "[x]" pass inside a
  // string literal, but a bare "?" or bracket is refused. Quotes round a sheet name give no such
  // freedom: 'My Sheet' passes, while 'old.xlsx' counts as another file. Whole columns such as
  // $A:$C are fine, yet "AB" alone is no reference, and neither is ABCD1 with its four letters.
  const std::vector<std::tuple<std::string, std::optional<std::string>>> cases = {
      {"=SUM(A1:A10)", std::nullopt},
      {"=SUM(Sheet2!B2:B9)", std::nullopt},
      {"='My Sheet'!A1", std::nullopt},
      {"='It''s'!A1*2", std::nullopt},
      {"=_xlfn.XLOOKUP(A1,B:B,C:C)", std::nullopt},
      {"=SUM($A$1:$A$10)+A$1+$B2", std::nullopt},
      {"=SUM($A:$C)", std::nullopt},
      {"=A1&\"?\"", std::nullopt},
      {"=if(a1>1.5E3, true, false)", std::nullopt},
      {"=R1C1+R2C3", std::nullopt},
      {"=\"[x]\"&A1", std::nullopt},
      {"=[Book2.xlsx]Sheet1!A1", outside},
      {"='C:\\data\\[x.xlsx]S'!A1", outside},
      {"='old.xlsx'!A1", outside},
      {"=Book.xlsx!A1", outside},
      {"=Table1[Col]", outside},
      {"=WEBSERVICE(\"https://x\")", not_allowed("WEBSERVICE")},
      {"=HYPERLINK(\"http://x\")", not_allowed("HYPERLINK")},
      {"=A1|B1", outside},
      {"=x://y", outside},
      {"=A1\t+1", "A formula may not carry control characters."},
      {"=A1+\"\u0085\"", "A formula may not carry control characters."},
      {"=A1+ä", "A formula may use only plain ASCII outside its text and sheet names."},
      {"=A1?", "A formula may not use \\ or ? outside its text."},
      {"=A1\\2", "A formula may not use \\ or ? outside its text."},
      {"=INDIRECT(\"A1\")", not_allowed("INDIRECT")},
      {"=indirect(A1)", not_allowed("INDIRECT")},
      {"=_xlfn._xlws.SORT(A1:A3)", std::nullopt},
      {"=_xlfn.EVIL(A1)", not_allowed("_XLFN.EVIL")},
      {"=SUM(A1) (B1)", "A formula may not call the result of another formula."},
      {"=MyTotal", not_ref("MYTOTAL")},
      {"=A1:ABCD1", not_ref("ABCD1")},
      {"=AB", not_ref("AB")},
  };
  for (const auto& [formula, refusal] : cases) {
    EXPECT_EQ(excel_formula_check(formula), refusal) << formula;
  }
}

// Beyond the single refusals, this fixes their order: shape, cell types and lengths are settled
// before a formula is screened.
TEST(ExcelValuesCheck, RowsCellsAndFormulasInOrder) {
  // A1:B3 is 2 wide and 3 high, so a table entry needs three rows of two cells to get past the
  // shape checks.
  const ExcelRange range = *excel_range_args({{"range", "A1:B3"}});
  // The outer quotes belong to the JSON text. Once parsed, both cells hold 4001 characters, the
  // formula's "=" included.
  const std::string formula_4001 = "\"=" + std::string(4000, '1') + "\"";
  const std::string text_4001 = "\"" + std::string(4001, 'x') + "\"";
  struct Case {
    std::string values;
    std::optional<std::string> refusal;
  };
  // Two entries carry two mistakes each. The object in row two is reported and not "=BAD()" in row
  // three, and the overlong last cell is reported although "=MyTotal" stands in the first. The j
  // delimiter is needed where a formula ends in a bracket and a quote, which would otherwise close
  // the raw string.
  const std::vector<Case> cases = {
      {R"j([[1,"a"],[true,null],["=SUM(A1:A2)",""]])j", std::nullopt},
      {R"("rows")", "`values` must be an array of rows."},
      {R"([[1,2],[3,4]])", "`values` has 2 rows but the range has 3."},
      {R"([[1,2],3,[4,5]])", "Each row of `values` must be an array."},
      {R"([[1,2],[3],[4,5]])", "A row of `values` has 1 cells but the range is 2 wide."},
      {R"j([[1,2],[3,{"x":1}],["=BAD()",5]])j",
       "A cell value must be a string, number, boolean or null."},
      {"[[" + formula_4001 + ",2],[3,4],[5,6]]",
       "Keep each cell under 4000 characters (10000 bytes)."},
      {R"([["=MyTotal",2],[3,4],[5,)" + text_4001 + "]]",
       "Keep each cell under 4000 characters (10000 bytes)."},
      {R"([[1,2],[3,4],[5,"=A1?"]])", "A formula may not use \\ or ? outside its text."},
  };
  for (const Case& c : cases) {
    const json::Value values = *json::parse(c.values);
    auto checked = excel_values_check(values, range);
    if (c.refusal) {
      ASSERT_FALSE(checked) << c.values;
      EXPECT_EQ(sentence_of(checked.error()), *c.refusal);
    } else {
      ASSERT_TRUE(checked) << sentence_of(checked.error());
      // Accepted values come back unchanged, with formulas, empty strings and nulls as they were
      // sent.
      EXPECT_EQ(*checked, values);
    }
  }
}

// Runs excel_result with a scripted runner in place of the real one. runner_ is declared before
// context_, which points to it, so it is destroyed later.
class ExcelResultTest : public testing::ToolsFixture {
 protected:
  ExcelResultTest() {
    context_ = server_;
    context_.agent_id = std::string(testing::kAgent);
    context_.windows = false;
    context_.script_runner = &runner_;
  }
  // The lambda captures locals by reference, which holds because io.run() returns only once the
  // coroutine has finished. `out` is optional since there is no result to store before then.
  std::expected<json::Value, ToolError> result(bool may_have_changed) {
    boost::asio::io_context io;
    std::optional<std::expected<json::Value, ToolError>> out;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          out = co_await excel_result(context_, excel_script_op("list", nullptr), may_have_changed);
        },
        boost::asio::detached);
    io.run();
    return std::move(*out);
  }
  // Queues exactly one answer for the one call it makes, so table entries cannot use up each
  // other's answers. "ok" matches no expected sentence and marks an unexpected success.
  std::string failure(json::Value answer, bool may_have_changed) {
    runner_.answers.push_back(std::move(answer));
    auto out = result(may_have_changed);
    return out ? std::string("ok") : sentence_of(out.error());
  }

  ScriptedRunner runner_;
  ToolCallContext context_;
};

TEST_F(ExcelResultTest, FailingAnswersBecomeSentences) {
  struct Case {
    json::Value answer;
    bool changed;
    std::string text;
  };
  // The `changed` flag matters for -1712 and for the general refusal, where a possible write adds
  // the advice to read back first. Malformed answers still end in a sentence: "yes" is not
  // accepted as true, and 5.5 is reported as error 0.
  const std::vector<Case> cases = {
      {{{"ok", false}, {"number", -600}},
       false,
       "Microsoft Excel is not running. Open it with launch_app."},
      {{{"ok", false}, {"error", "not_running"}},
       true,
       "Microsoft Excel is not running. Open it with launch_app."},
      {{{"ok", false}, {"number", -1728}},
       true,
       "That workbook or sheet is not open in Excel. Call excel_list to see the open workbooks "
       "and their sheets."},
      {{{"ok", false}, {"number", -1712}}, false, "Excel did not answer in time."},
      {{{"ok", false}, {"number", -1712}},
       true,
       "Excel did not answer in time. The change may have reached the workbook: read it back "
       "with excel_read before trying again."},
      {{{"ok", false}, {"number", -1743}},
       false,
       "The person must allow Tessary to control Microsoft Excel in System Settings > Privacy & "
       "Security > Automation > Tessary > Microsoft Excel. Ask them; do not retry."},
      {{{"ok", "yes"}, {"number", 5.5}},
       false,
       "Excel refused this (error 0). It may be busy: a cell being edited or a dialog open. Try "
       "again shortly."},
      {{{"ok", false}, {"number", -50}},
       true,
       "Excel refused this (error -50). It may be busy: a cell being edited or a dialog open. "
       "Read the range back with excel_read before trying again."},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.answer, c.changed), c.text) << c.answer;
  // A good answer is passed on whole, including its "ok" member.
  runner_.answers.push_back(json::Value{{"ok", true}, {"workbooks", json::Value::array()}});
  EXPECT_EQ(result(false), (json::Value{{"ok", true}, {"workbooks", json::Value::array()}}));
}

TEST_F(ExcelResultTest, TheTargetCheckAndTheClaimComeBeforeTheRunner) {
  agent_enabled(false);
  EXPECT_FALSE(result(false));
  EXPECT_TRUE(runner_.requests.empty());
  agent_enabled(true);

  // A call that may change the workbook must take its claim. With no answer queued the runner
  // replies {"ok": true}, and the single recorded request shows that the refused call before it
  // never got there.
  CallClaim claim;
  claim.call = "call-9";
  claim.stamped_at = now();
  claim.arrived_at = now();
  context_.claim = &claim;
  ASSERT_TRUE(result(true));
  EXPECT_TRUE(claim.claimed.load());
  ASSERT_EQ(runner_.requests.size(), 1u);
  EXPECT_EQ(runner_.requests[0], (json::Value{{"op", "list"}}));

  // A runner that cannot run fails with its kind, as a helper that is missing does.
  UnavailableScriptRunner unavailable;
  context_.script_runner = &unavailable;
  auto failed = result(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(sentence_of(failed.error()), "This Tessary install has no computer use component.");
}

// On this platform the calls check their arguments and then stop at the gate: nothing is
// claimed, announced, recorded as acting or sent to the runner.
TEST_F(ExcelResultTest, OnThisPlatformCallsStopAtTheGateAfterTheirChecks) {
  // With `windows` set, excel_tool_gate refuses before it reads `app`.
  context_.windows = true;
  context_.runner = nullptr;
  CallClaim claim;
  claim.call = "call-1";
  claim.stamped_at = now();
  claim.arrived_at = now();
  context_.claim = &claim;
  ToolBodies bodies;
  excel_tool_bodies_add(bodies);
  const std::string mac = "The Excel tools work on a Mac only for now. Use snapshot and act.";
  // The tools' own checks come first, so a bad range or a row count of 2 against 3 is reported
  // ahead of the platform refusal. excel_list looks at no range, and its numeric `app` goes
  // unnoticed because the gate has already refused.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"excel_list", R"({})", mac},
      {"excel_list", R"({"app":5,"range":"A0"})", mac},
      {"excel_read", R"({"app":"x","range":"A0"})",
       "`range` must be an A1 range like A1:C12 or one cell like B2."},
      {"excel_read", R"({"app":"x","range":"c12:a1"})", mac},
      {"excel_write", R"({"app":"x","range":"A1"})", "`values` is required."},
      {"excel_write", R"({"app":"x","range":"A1:A3","values":[[1],[2]]})",
       "`values` has 2 rows but the range has 3."},
      {"excel_write", R"j({"app":"x","range":"A1","values":[["=INDIRECT(\"B1\")"]]})j",
       "The function INDIRECT is not allowed in a formula here: only local maths, text, logic, "
       "date and lookup functions are. Write the value instead, or ask the person to add that "
       "formula."},
      {"excel_write", R"({"range":"A1","values":[[1]]})", mac},
  };
  for (const auto& [name, arguments, text] : cases) {
    boost::asio::io_context io;
    std::optional<ToolAnswer> answer;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          answer = co_await computer_tool_call(bodies, context_, name, *json::parse(arguments));
        },
        boost::asio::detached);
    io.run();
    ASSERT_FALSE(*answer) << name << " " << arguments;
    EXPECT_EQ(sentence_of(answer->error()), text) << name << " " << arguments;
  }
  // One claim serves all the calls above, so a single early claim in any of them would show here.
  EXPECT_FALSE(claim.claimed.load());
  EXPECT_TRUE(runner_.requests.empty());
  EXPECT_FALSE(state_.acting.lock()->has_value());
}

}  // namespace
}  // namespace tessary::computer
