/*
 * Covers the result builders and argument readers, the parsing of element references and app
 * paths, and the dispatcher that ties them together. Most tests go through tables of JSON text and
 * the exact sentence expected, so a changed wording or a changed order of checks shows up as a
 * failure. The dispatcher tests run the real coroutine to its end through a small helper and use a
 * recording body to see what a tool is handed.
 */
#include "computer/tools/tool_result.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "computer/tools/app_path.hpp"
#include "computer/tools/dispatcher.hpp"
#include "computer/tools/element_ref.hpp"

namespace tessary::computer {
namespace {

// value() throws when the text does not parse, so a mistyped literal fails the test and is not
// read as some other value.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(ToolResults, AreCompactSortedTextItems) {
  // The input has "b" before "a" and "z" before "y"; the expected text shows sorting at both
  // depths and again in the outer object. The inner quotes are escaped because the value travels
  // as a string.
  EXPECT_EQ(
      json::to_json(tool_result_json(parse(R"({"b":1,"a":[true,{"z":null,"y":"é"}]})"))),
      R"({"content":[{"text":"{\"a\":[true,{\"y\":\"é\",\"z\":null}],\"b\":1}","type":"text"}],"isError":false})");
  EXPECT_EQ(json::to_json(tool_error_text_result("No.")),
            R"({"content":[{"text":"No.","type":"text"}],"isError":true})");
}

TEST(ToolResults, SizeRefusalLetsTheLimitPass) {
  EXPECT_TRUE(tool_size_check(122880, 122880, "too big"));
  // One byte over the limit is enough to be refused.
  auto over = tool_size_check(122881, 122880, "too big");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().sentence, "too big");
}

TEST(ToolArguments, RequiredAndOptionalTexts) {
  const json::Value args = parse(R"({"app":"C:\\a.exe","empty":"","n":5})");
  EXPECT_EQ(tool_arg_str(args, "app").value(), "C:\\a.exe");
  // The three ways of not giving a text, empty, wrong type and absent, must be indistinguishable
  // to the caller.
  for (const char* key : {"empty", "n", "missing"}) {
    auto missing = tool_arg_str(args, key);
    ASSERT_FALSE(missing) << key;
    EXPECT_EQ(missing.error().sentence, fmt::format("`{}` is required.", key));
    EXPECT_EQ(tool_arg_opt_str(args, key), std::nullopt);
  }
  // An array has no members, so it reads like an object that lacks the key.
  EXPECT_EQ(tool_arg_str(parse("[1]"), "app").error().sentence, "`app` is required.");
}

TEST(WaitOptions, ChecksInOrder) {
  struct Case {
    std::string arguments;
    std::string error;  // empty: accepted
    bool gone = false;
    std::uint64_t timeout_ms = 10000;
  };
  // Both lengths sit exactly on their limits and are accepted below; the rows that add one more
  // letter must fail.
  const std::string role40(40, 'a');
  const std::string text500(500, 'x');
  // Rows that leave out the last fields expect an "until" condition and the default timeout. The
  // accepted rows come first, followed by failures in roughly the order in which the checks run.
  const std::vector<Case> cases = {
      {R"({"until":null,"until_gone":{"role":"button"}})", "", true},
      {R"({"until":{"text":"Saved","timeout_ms":60000}})", "", false, 12000},
      {R"({"until":{"text":"Saved","timeout_ms":250}})", "", false, 250},
      {R"({"until":{"text":"Saved","timeout_ms":1.5}})", "", false, 10000},
      {R"({"until":{"text":"Saved","timeout_ms":-1}})", "", false, 10000},
      {R"({"until":{"text":"Saved","timeout_ms":"5"}})", "", false, 10000},
      {R"({"until":{"role":")" + role40 + R"("}})", ""},
      {R"({"until":{"text":")" + text500 + R"("}})", ""},
      {R"({"until":{"role":"a"},"until_gone":{"role":"b"}})",
       "Pass until or until_gone, not both."},
      {R"({"until":"Saved"})", "`until` is an object: {role, text, timeout_ms}."},
      {R"({"until_gone":{"role":5}})", "`until_gone.role` must be text."},
      {R"({"until":{"text":["x"]}})", "`until.text` must be text."},
      {R"({"until":{"role":"Button"}})",
       "`until.role` is a role like button, textfield or progressindicator: lower-case letters, "
       "digits and _, at most 40."},
      {R"({"until":{"role":"1st"}})",
       "`until.role` is a role like button, textfield or progressindicator: lower-case letters, "
       "digits and _, at most 40."},
      {R"({"until":{"role":")" + role40 + R"(a"}})",
       "`until.role` is a role like button, textfield or progressindicator: lower-case letters, "
       "digits and _, at most 40."},
      // The role is checked before the text.
      {R"({"until":{"role":"Bad","text":"\t"}})",
       "`until.role` is a role like button, textfield or progressindicator: lower-case letters, "
       "digits and _, at most 40."},
      {R"({"until":{}})", "`until` needs role, text or both."},
      {R"({"until":{"text":""}})", "`until` needs role, text or both."},
      {R"({"until":{"text":")" + text500 + R"(x"}})", "Keep `until.text` under 500 characters."},
      {R"({"until":{"text":"a\tb"}})", "`until.text` cannot hold control characters."},
      {R"({"until":{"text":"a\u0085b"}})", "`until.text` cannot hold control characters."},
  };
  for (const Case& c : cases) {
    auto read = tool_wait_options(parse(c.arguments));
    if (c.error.empty()) {
      // Two layers are tested: the outer one says that no check failed, the inner one that a
      // condition was given. Both must hold before the double dereference below.
      ASSERT_TRUE(read && *read) << c.arguments;
      EXPECT_EQ((*read)->gone, c.gone) << c.arguments;
      EXPECT_EQ((*read)->timeout_ms, c.timeout_ms) << c.arguments;
    } else {
      ASSERT_FALSE(read) << c.arguments;
      EXPECT_EQ(read.error().sentence, c.error) << c.arguments;
    }
  }
  // The reading succeeds and holds no condition, which differs from the failures above.
  for (const char* none : {"{}", "null", "[1]", R"({"until":null})"}) {
    auto read = tool_wait_options(parse(none));
    ASSERT_TRUE(read) << none;
    EXPECT_FALSE(*read) << none;
  }
}

TEST(OutwardList, KeepsAbsentApartFromEmpty) {
  EXPECT_EQ(tool_look_outward(parse("{}")), std::nullopt);
  EXPECT_EQ(tool_look_outward(parse("null")), std::nullopt);
  // In these rows "_look" is present but offers no array to read, so the list exists and is empty.
  for (const char* empty :
       {R"({"_look":null})", R"({"_look":{}})", R"({"_look":{"outward":"send"}})"}) {
    auto list = tool_look_outward(parse(empty));
    ASSERT_TRUE(list) << empty;
    EXPECT_TRUE(list->empty()) << empty;
  }
  auto two = tool_look_outward(parse(R"({"_look":{"outward":["Send mail",5,"pay now"]}})"));
  ASSERT_TRUE(two);
  // The number 5 is skipped without disturbing the order of its neighbours.
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].words, (std::vector<std::string>{"send", "mail"}));
}

TEST(OutwardList, ReadsOnlyTheFirstStringItemsEvenWhenTheyGiveNothing) {
  json::Value items = json::Value::array();
  for (int i = 0; i < 1030; ++i) {
    // Adds eleven numbers among the strings. If they counted towards the limit, the last word read
    // would come earlier than the one expected below.
    if (i % 100 == 0) items.push_back(7);  // not counted
    // Even places hold "!!", which normalises to no words, and odd ones hold a word of their own.
    items.push_back(i % 2 == 0 ? std::string("!!") : "word" + std::to_string(i));
  }
  auto list = tool_look_outward(json::Value{{"_look", {{"outward", items}}}});
  ASSERT_TRUE(list);
  // The first 1024 strings are those for i = 0 to 1023. Half of them are odd and give a phrase, so
  // 512 remain and the last is "word1023".
  EXPECT_EQ(list->size(), 512u);
  EXPECT_EQ(list->back().words, (std::vector<std::string>{"word1023"}));
}

TEST(ElementRefs, ParseOnlyTheFullForm) {
  // The longest id that parses; the last bad row adds one letter and must give none.
  const std::string id64(64, 'a');
  EXPECT_EQ(element_ref_parse("@abc:e1"), "abc");
  EXPECT_EQ(element_ref_parse("@s8f-3_k:e0012345678"), "s8f-3_k");
  EXPECT_EQ(element_ref_parse("@" + id64 + ":e1"), id64);
  // The bad rows each break one part of the form: the "@", the id, the "e", the digits or the end.
  // Ten digits are accepted above, eleven are refused here.
  for (const std::string& bad : std::vector<std::string>{
           "abc:e1", "@:e1", "@abc:1", "@abc:e", "@abc:e12345678901", "@abc:e1x", "@a b:e1",
           "@a:b:e1", "@abc", std::string("@") + id64 + "a:e1"}) {
    EXPECT_EQ(element_ref_parse(bad), std::nullopt) << bad;
  }
}

TEST(AppPaths, WindowsProgramPathsOnly) {
  // Among the refused rows are a doubled backslash, a folder that starts with a space or ends with
  // a dot, a name with nothing before ".exe", forward slashes and a drive that is not a letter.
  const std::pair<std::string, bool> windows[] = {
      {"C:\\Windows\\notepad.exe", true},
      {"d:\\Program Files (x86)\\App+1\\my_app-2.EXE", true},
      {"C:\\Uygulamalar\\Çalışma.exe", true},
      {"C:\\Program Files\\app -x.exe", false},
      {"C:\\\\app.exe", false},
      {"C:\\ app\\a.exe", false},
      {"C:\\app.\\a.exe", false},
      {"C:\\app\\a.com", false},
      {"notepad.exe", false},
      {"C:\\.exe", false},
      {"C:/app/a.exe", false},
      {"1:\\a.exe", false},
      {"C:\\a;b.exe", false},
  };
  for (const auto& [text, valid] : windows)
    EXPECT_EQ(app_exe_path_valid(true, text), valid) << text;
  // With the first argument false another rule applies: a dotted identifier passes, while a bare
  // word and a slash path do not.
  EXPECT_TRUE(app_exe_path_valid(false, "com.example.app"));
  EXPECT_FALSE(app_exe_path_valid(false, "notepad"));
  EXPECT_FALSE(app_exe_path_valid(false, "/usr/bin/x.y"));
}

// Runs the dispatcher with `bodies` to its end.
ToolAnswer dispatch(const ToolBodies& bodies, std::string name, json::Value arguments) {
  // The coroutine has to be spawned before run(), which returns at once when there is no work.
  // `context` lives in this frame until run() has finished, so the coroutine can refer to it.
  boost::asio::io_context io;
  ToolCallContext context;
  auto done = boost::asio::co_spawn(
      io, computer_tool_call(bodies, context, std::move(name), std::move(arguments)),
      boost::asio::use_future);
  io.run();
  // The future is ready once the coroutine has ended, and get() rethrows an exception that escaped
  // from it.
  return done.get();
}

TEST(Dispatcher, ChecksUntilBeforeTheName) {
  // Left without bodies, so even a known tool with valid arguments ends in a refusal, as the last
  // row expects.
  ToolBodies bodies;
  const json::Value until = parse(R"({"until":{"text":"Done"}})");
  struct Case {
    std::string name;
    json::Value arguments;
    std::string sentence;
  };
  // The rows fix the precedence. An unknown name with "until" gets the complaint about "until";
  // without it, the name is refused. "Snapshot" shows that case matters, and the bad role of "act"
  // is reported before its missing body.
  const std::vector<Case> cases = {
      {"snapshot", until,
       "snapshot does not take until or until_gone. Take a screenshot or read the state after it."},
      {"frobnicate", until,
       "frobnicate does not take until or until_gone. Take a screenshot or read the state after "
       "it."},
      {"frobnicate", json::Value::object(), "frobnicate is not one of this server's tools."},
      {"Snapshot", json::Value::object(), "Snapshot is not one of this server's tools."},
      {"act", parse(R"({"until":{"role":"X"}})"),
       "`until.role` is a role like button, textfield or progressindicator: lower-case letters, "
       "digits and _, at most 40."},
      {"act", until, "act is not available in this build."},
  };
  for (const Case& c : cases) {
    auto answer = dispatch(bodies, c.name, c.arguments);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().kind, ToolErrorKind::kInvalid);
    EXPECT_EQ(answer.error().sentence, c.sentence);
  }
}

TEST(Dispatcher, HandsTheBodyItsOptions) {
  ToolBodies bodies;
  ToolOptions seen;
  json::Value seen_arguments;
  // The body records what it receives through references to the locals above, so they must outlive
  // the calls to dispatch.
  ToolBody body = [&](ToolCallContext&, const json::Value& arguments,
                      const ToolOptions& options) -> boost::asio::awaitable<ToolAnswer> {
    seen = options;
    seen_arguments = arguments;
    co_return json::Value{{"ok", true}};
  };
  // A name outside the tool list is turned down at registration.
  EXPECT_FALSE(bodies.set("nope", body));
  ASSERT_TRUE(bodies.set("key", body));
  ASSERT_TRUE(bodies.set("snapshot", body));
  auto answer = dispatch(bodies, "key", parse(R"({"until_gone":{"role":"dialog"},"_look":{}})"));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(seen.wait);
  EXPECT_TRUE(seen.wait->gone);
  // An empty "_look" must arrive as an empty list, not as an absent one.
  ASSERT_TRUE(seen.outward);
  EXPECT_TRUE(seen.outward->empty());
  // Arguments that are not an object read as an object without members.
  ASSERT_TRUE(dispatch(bodies, "snapshot", parse("[1,2]")));
  // The second call has overwritten `seen`, so these lines speak of "snapshot": nothing from the
  // earlier call to "key" may remain.
  EXPECT_FALSE(seen.wait);
  EXPECT_FALSE(seen.outward);
  EXPECT_EQ(seen_arguments, json::Value::object());
}

}  // namespace
}  // namespace tessary::computer
