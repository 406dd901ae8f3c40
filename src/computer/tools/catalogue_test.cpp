/*
 * Tests the tool catalogue in four ways: its serialized text against a stored file, the order and
 * shape of its definitions, the step limit, and what its input schemas admit. The first three
 * inspect in process what computer_tool_definitions builds. The last hands the definitions and
 * sample calls to a Node script and compares the script's answers, line by line, with the expected
 * verdicts. Each test builds its own catalogue, so they share no state.
 */
#include "computer/tools/catalogue.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "computer/tools/steps/steps_definition.hpp"
#include "computer/tools/tool_names.hpp"
#include "support/read_file.hpp"
#include "support/subprocess.hpp"

namespace tessary::computer {
namespace {

// Returns a reference into `tools`, so the list has to outlive its use. The steps test passes a
// temporary and therefore copies the result within the same expression.
const json::Value& tool(const json::Value& tools, std::string_view name) {
  for (const json::Value& definition : tools) {
    if (definition.at("name") == name) return definition;
  }
  ADD_FAILURE() << "no tool " << name;
  static const json::Value none;
  return none;
}

TEST(CatalogueTest, ToolsListAnswerMatchesTheReviewedFileByteForByte) {
  const json::Value answer = {{"tools", computer_tool_definitions()}};
  const auto golden = test::read_file(std::string(TOOLS_TESTDATA) + "/tools_list.json");
  ASSERT_TRUE(golden.has_value());
  // Trailing newlines of the stored file are dropped before comparing; the rest has to match
  // exactly, so a change in key order or spacing also fails.
  std::string expected = *golden;
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(json::to_json(answer), expected);
}

TEST(CatalogueTest, ListsTheToolsOnceEachInOrderAndEqualOnEveryCall) {
  const json::Value tools = computer_tool_definitions();
  ASSERT_EQ(tools.size(), kToolNames.size());
  std::set<std::string> seen;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const json::Value& definition = tools[i];
    EXPECT_EQ(definition.at("name"), kToolNames[i]);
    EXPECT_TRUE(seen.insert(definition.at("name").get<std::string>()).second);
    // Four members, together with the four keys looked up below, leave no room for an unexpected
    // fifth.
    EXPECT_EQ(definition.size(), 4u);
    for (const char* key : {"name", "description", "inputSchema", "annotations"}) {
      EXPECT_TRUE(definition.contains(key)) << kToolNames[i] << " lacks " << key;
    }
  }
  EXPECT_EQ(computer_tool_definitions(), tools);
  // A definition as written: keys sorted, so "annotations" first and snapshot's properties in
  // byte order.
  const std::string snapshot = json::to_json(tool(tools, "snapshot"));
  EXPECT_TRUE(snapshot.starts_with(
      R"({"annotations":{"destructiveHint":false,"openWorldHint":false,"readOnlyHint":true},)"));
  EXPECT_NE(snapshot.find(R"("properties":{"app":)"), std::string::npos);
  // find gives npos, the largest value, for a missing key, so the left-hand key of each comparison
  // has to be present as well as earlier.
  EXPECT_LT(snapshot.find(R"("root":)"), snapshot.find(R"("skeleton":)"));
  EXPECT_LT(snapshot.find(R"("surface":)"), snapshot.find(R"("window_id":)"));
}

TEST(CatalogueTest, StepsLimitIsTheDescribedNumberAndTheListBound) {
  const json::Value steps = tool(computer_tool_definitions(), "steps");
  EXPECT_TRUE(steps.at("description").get<std::string>().starts_with("Run up to 10 steps in one "));
  EXPECT_EQ(steps.at("inputSchema").at("properties").at("steps").at("maxItems"), kStepsLimit);
}

TEST(CatalogueTest, SchemasCompileStrictlyAndAdmitOnlyWhatTheyDescribe) {
  struct Case {
    std::string tool;
    json::Value arguments;
    bool admitted;
  };
  const std::string sixty(60, 'a');
  json::Value ten_actions = json::Value::array();
  for (int i = 0; i < 10; ++i) ten_actions.push_back({{"sel", "#a"}, {"do", "click"}});
  json::Value eleven_actions = ten_actions;
  eleven_actions.push_back({{"sel", "#b"}, {"do", "click"}});
  const auto steps = [](json::Value step) {
    return json::Value{{"app", "a"}, {"steps", json::Value::array({std::move(step)})}};
  };
  const auto act_until = [](json::Value until) {
    return json::Value{{"ref", "@s:e1"}, {"action", "click"}, {"until", std::move(until)}};
  };
  // Pads the 18-character prefix with x to exactly `length` characters: url(2048) carries 2030 of
  // them. A length under 18 would cut the prefix instead.
  const auto url = [](std::size_t length) {
    std::string text = "https://a.example/";
    text.resize(length, 'x');
    return json::Value{{"app", "a"}, {"url", text}};
  };
  // Many cases come in pairs on both sides of a bound: a wait step of 30000 ms passes and 30001
  // fails, while `until` stops at 12000; an intent may have 60 characters but not 61. Unknown keys
  // are refused by list_apps yet admitted by computer, whose schema stays open.
  const std::vector<Case> cases = {
      {"list_apps", json::Value::object(), true},
      {"list_apps", {{"x", 1}}, false},
      {"screenshot", json::Value::object(), true},
      {"computer", json::Value::object(), true},
      {"computer", {{"zz", 1}}, true},
      {"snapshot", json::Value::object(), false},
      {"steps", steps({{"tool", "act"}, {"ref", "@s:e1"}, {"action", "click"}}), true},
      {"steps", steps({{"tool", "act"}, {"app", "b"}}), false},
      {"steps", steps({{"tool", "wait"}, {"timeout_ms", 30000}}), true},
      {"steps", steps({{"tool", "wait"}, {"timeout_ms", 30001}}), false},
      {"act", act_until({{"role", "button"}, {"timeout_ms", 12000}}), true},
      {"act", act_until({{"timeout_ms", 12001}}), false},
      {"act", act_until({{"role", "button"}, {"label", "x"}}), false},
      {"launch_app", {{"app", "a"}, {"intent", sixty}}, true},
      {"launch_app", {{"app", "a"}, {"intent", sixty + "a"}}, false},
      {"mouse_click", {{"x", 1}, {"y", 2}, {"count", 3}}, true},
      {"mouse_click", {{"x", 1}, {"y", 2}, {"count", 4}}, false},
      {"drag", {{"from", {1, 2}}, {"to", {3, 4}}}, true},
      {"drag", {{"from", json::Value::array({1})}, {"to", {3, 4}}}, false},
      {"browser_act", {{"app", "a"}, {"url", "u"}, {"actions", ten_actions}}, true},
      {"browser_act", {{"app", "a"}, {"url", "u"}, {"actions", eleven_actions}}, false},
      {"open_url", url(2048), true},
      {"open_url", url(2049), false},
      {"excel_write",
       {{"app", "a"}, {"range", "A1:D1"}, {"values", {{"x", 1.5, true, nullptr}}}},
       true},
      {"type_text", {{"text", "hi"}, {"physical", true}}, false},
  };
  json::Value input = {{"tools", computer_tool_definitions()}, {"cases", json::Value::array()}};
  for (const Case& c : cases) input["cases"].push_back(json::Value::array({c.tool, c.arguments}));
  const std::string script = std::string(TESSARY_NODE_PEERS) + "/schema_check.mjs";
  const auto result = test::run_process("/usr/bin/node", {"node", script}, json::to_json(input));
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::vector<std::string> lines;
  // Splits the output at newlines without adding an empty last line: "true\nfalse\n" has 11
  // characters, the second line ends at 10, and start becomes 11, which ends the loop. A last line
  // without a newline is still kept.
  for (std::size_t start = 0; start < result.out.size();) {
    const std::size_t end = result.out.find('\n', start);
    lines.push_back(result.out.substr(start, end - start));
    start = end == std::string::npos ? result.out.size() : end + 1;
  }
  // Answers are matched to cases by position alone, so the script has to print one line per case,
  // in order.
  ASSERT_EQ(lines.size(), cases.size()) << result.out;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i], cases[i].admitted ? "true" : "false")
        << cases[i].tool << " " << json::to_json(cases[i].arguments);
  }
}

}  // namespace
}  // namespace tessary::computer
