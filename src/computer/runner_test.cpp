/*
 * Pins the exact results of the command builder, the envelope reader, the truncation and the error
 * digest. Most cases sit on a limit or just past it, so a changed comparison or constant shows up
 * as a failed case. Digests are compared as whole strings, which also fixes their key order and
 * compact form. No helper process is started: the outputs are literals or are built in the test.
 */
#include "computer/runner.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace tessary::computer {
namespace {

TEST(AgentDesktopCommand, SessionArgumentOnlyForValidIds) {
  struct Case {
    std::optional<std::string> session;
    bool kept;
  };
  // The 64 and 65 byte ids sit on either side of the length limit. '-' and '_' are accepted inside
  // an id but not as its first character, and an empty id is rejected just like an absent one.
  const Case cases[] = {
      {"a", true},
      {std::string(64, 'b'), true},
      {"A-b_9", true},
      {"7", true},
      {std::string(65, 'b'), false},
      {"-a", false},
      {"_a", false},
      {"a.b", false},
      {"", false},
      {"a b", false},
      {std::nullopt, false},
  };
  // The value with a space must stay one element, since arguments are passed as a list without
  // quoting.
  const std::vector<std::string> args = {"snapshot", "--app", "x y"};
  for (const Case& c : cases) {
    const HelperCommand command =
        agent_desktop_command("/home/h", "/bin/agent-desktop.exe", c.session, args, {});
    std::vector<std::string> expected;
    if (c.kept) expected.push_back("--session=" + *c.session);
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(command.args, expected) << c.session.value_or("(none)");
    // An absent session is tested as an empty string, which is invalid too, so `kept` is the right
    // answer for every row.
    EXPECT_EQ(agent_session_id_valid(c.session.value_or("")), c.kept);
  }
}

TEST(AgentDesktopCommand, EnvironmentAndFolder) {
  // The filter matches the prefix with its final underscore and in upper case, so AGENT_DESKTOPX
  // and the lower-case name stay. The inherited home goes, and the new one is expected last.
  const std::vector<std::string> inherited = {"PATH=/usr/bin",
                                              "AGENT_DESKTOP_X=1",
                                              "AGENT_DESKTOP_SESSION=s1",
                                              "AGENT_DESKTOP_HOME=/x",
                                              "agent_desktop_lower=2",
                                              "AGENT_DESKTOPX=3",
                                              "TESSARY_FAKE_HELPER_PLAN=/p"};
  const HelperCommand command =
      agent_desktop_command("/data/computer-use", "/bin/agent-desktop.exe", "s1", {}, inherited);
  EXPECT_EQ(command.program, "/bin/agent-desktop.exe");
  EXPECT_EQ(command.working_folder, "/data/computer-use");
  EXPECT_EQ(command.environment,
            (std::vector<std::string>{"PATH=/usr/bin", "agent_desktop_lower=2", "AGENT_DESKTOPX=3",
                                      "TESSARY_FAKE_HELPER_PLAN=/p",
                                      "AGENT_DESKTOP_HOME=/data/computer-use"}));
}

// The fields left alone keep their defaults, so retry and delivery are "unknown", as for an answer
// without a disposition.
HelperError helper_error(std::string code) {
  HelperError error;
  error.code = std::move(code);
  return error;
}

TEST(RunOutcome, Envelopes) {
  struct Case {
    std::string_view name;
    std::string output;
    RunOutcome expected;
  };
  HelperError full = helper_error("PERM_DENIED");
  full.message = "no";
  full.retry = "safe";
  full.delivery = "not_delivered";
  full.suggestion = "ask";
  // The input has `kind` before `after_action`; the digest sorts them.
  full.details = R"({"after_action":{"x":1},"kind":"timeout"})";
  full.kind = "timeout";
  full.after_action_delivery = "not_delivered";
  HelperError timeout = helper_error("X");
  timeout.details = R"({"kind":"timeout"})";
  timeout.kind = "timeout";
  // Optional members of the wrong type count as absent, so this equals the result for a bare code.
  HelperError bad_fields = helper_error("X");
  const Case cases[] = {
      {"data", R"({"ok":true,"data":{"a":[1,2]}})", json::Value::parse(R"({"a":[1,2]})")},
      {"no data", R"({"ok":true})", json::Value(nullptr)},
      {"white space around", " \n\t{\"ok\":true,\"data\":3}\r\n ", json::Value(3)},
      {"ok not a boolean", R"({"ok":"yes"})", RunFailureKind::kUnreadable},
      {"no ok", R"({"data":1})", RunFailureKind::kUnreadable},
      {"code not a string", R"({"ok":false,"error":{"code":7}})", RunFailureKind::kUnreadable},
      {"error not an object", R"({"ok":false,"error":"X"})", RunFailureKind::kUnreadable},
      {"bare code", R"({"ok":false,"error":{"code":"X"}})", helper_error("X")},
      {"null after_action",
       R"({"ok":false,"error":{"code":"X","details":{"kind":"timeout","after_action":null}}})",
       timeout},
      {"every field",
       R"({"ok":false,"error":{"code":"PERM_DENIED","message":"no","suggestion":"ask",)"
       R"("disposition":{"retry":"safe","delivery":"not_delivered"},)"
       R"("details":{"kind":"timeout","after_action":{"x":1}},"extra":1}})",
       full},
      {"fields of the wrong type",
       R"({"ok":false,"error":{"code":"X","message":1,"suggestion":[],"disposition":"d",)"
       R"("details":5}})",
       bad_fields},
      {"byte-order mark", "\xEF\xBB\xBF{\"ok\":true}", RunFailureKind::kUnreadable},
      {"log line first", "starting\n{\"ok\":true}", RunFailureKind::kUnreadable},
      {"two values", R"({"ok":true}{"ok":true})", RunFailureKind::kUnreadable},
      {"empty output", "", RunFailureKind::kUnreadable},
      {"an array", "[]", RunFailureKind::kUnreadable},
  };
  for (const Case& c : cases) EXPECT_EQ(run_outcome_from_output(c.output), c.expected) << c.name;
}

TEST(RunOutcome, DeepElementTreesAreRead) {
  // 63 nested groups and more: two containers a level, past the usual reading depth.
  for (int levels : {63, 400}) {
    std::string tree;
    for (int i = 0; i < levels; ++i) tree += R"({"role":"group","children":[)";
    tree += R"({"ref_id":"@s:e1","role":"button"})";
    for (int i = 0; i < levels; ++i) tree += "]}";
    // The envelope and its data add two containers and the leaf one more, so 400 levels make 2 +
    // 800 + 1 = 803 nested containers, which is under kAnswerDepth.
    const RunOutcome outcome =
        run_outcome_from_output(R"({"ok":true,"data":{"snapshot_id":"s","tree":)" + tree + "}}");
    ASSERT_TRUE(std::holds_alternative<json::Value>(outcome)) << levels;
  }
}

TEST(JsonStringsTruncate, StringsArraysObjects) {
  const std::string exact(400, 'a');
  EXPECT_EQ(json_strings_truncate(exact), exact);
  std::string accented;
  // Each character takes two bytes, so keeping 400 of the 401 must keep 800 bytes. A limit counted
  // in bytes would fail here.
  for (int i = 0; i < 401; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(json_strings_truncate(accented).get<std::string>(), accented.substr(0, 800) + "\u2026");
  json::Value list = json::Value::array();
  for (int i = 0; i < 20; ++i) list.push_back(i);
  const json::Value nested = {{"list", list}, {"s", std::string(401, 'x')}, {"n", nullptr}};
  const json::Value bounded = json_strings_truncate(nested);
  EXPECT_EQ(bounded["list"].size(), 12u);
  // Index 11 is the last item kept, which shows that the cut takes items from the end.
  EXPECT_EQ(bounded["list"][11], 11);
  EXPECT_EQ(bounded["s"], std::string(400, 'x') + "\u2026");
  EXPECT_TRUE(bounded["n"].is_null());
}

TEST(HelperErrorDetails, ShrinkOrder) {
  const std::string big(3000, 'p');
  json::Value checks = json::Value::array();
  // Twelve items pass the array limit untouched, but each is still about 400 bytes after
  // truncation, so together they far exceed the 2048 byte cap.
  for (int i = 0; i < 12; ++i) checks.push_back(big);
  const std::string post = std::string(400, 'p') + "\u2026";

  // A long post_state is bounded, so it fits and stays.
  json::Value error = {{"details", {{"kind", "k"}, {"post_state", big}}}};
  EXPECT_EQ(helper_error_details(error), R"({"kind":"k","post_state":")" + post + R"("})");

  // Too long with checks: post_state goes first, then checks.
  error = {{"details", {{"kind", "k"}, {"post_state", big}, {"checks", checks}, {"cause", "c"}}},
           {"recovery", {{"strategy", "s"}, {"requires_fresh_snapshot", true}}}};
  // `cause` comes later in the shrink order and survives, because dropping stops as soon as the
  // text fits.
  EXPECT_EQ(helper_error_details(error),
            R"({"cause":"c","kind":"k","requires_fresh_snapshot":true,"strategy":"s"})");

  // Kind alone too long: the whole digest is dropped.
  error = {{"details", {{"kind", checks}}}};
  EXPECT_EQ(helper_error_details(error), std::nullopt);
  // A null member is skipped and a recovery that is not an object is ignored, so the digest is
  // empty and the result is none, not "{}".
  error = {{"details", {{"kind", nullptr}}}, {"recovery", "r"}};
  EXPECT_EQ(helper_error_details(error), std::nullopt);
}

}  // namespace
}  // namespace tessary::computer
