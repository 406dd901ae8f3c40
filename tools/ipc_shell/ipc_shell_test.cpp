// The whole program driven from outside through ipc-shell: real start-up, real permission
// tables, real dispatcher.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "support/fake_agent_desktop/fake_helper_plan.hpp"
#include "support/subprocess.hpp"

namespace tessary {
namespace {

// Runs ipc-shell over `lines` and returns its reply lines by id (as compact JSON texts); `out`
// gets the whole output.
std::map<int, std::string> run(const std::vector<std::string>& lines,
                               std::vector<std::string> argv = {"ipc-shell"},
                               std::map<std::string, std::string> env = {},
                               std::string* out = nullptr) {
  std::string input;
  for (const auto& line : lines) input += line + "\n";
  // A home of its own, so that start-up writes (deep-link entries, the run marker) stay out of
  // the real one.
  const std::string home = "/tmp/tessary-ipc-shell-test-" + std::to_string(::getpid());
  env.emplace("HOME", home);
  env.emplace("XDG_DATA_HOME", home + "/data");
  env.emplace("XDG_CACHE_HOME", home + "/cache");
  env.emplace("XDG_CONFIG_HOME", home + "/config");
  const auto result = test::run_process(IPC_SHELL, argv, input, env);
  std::filesystem::remove_all(home);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  if (out != nullptr) *out = result.out;
  std::map<int, std::string> replies;
  std::size_t start = 0;
  while (start < result.out.size()) {
    const std::size_t end = result.out.find('\n', start);
    const std::string line = result.out.substr(start, end - start);
    start = end == std::string::npos ? result.out.size() : end + 1;
    auto value = json::parse(line);
    if (!value || !value->contains("id")) continue;
    const int id = (*value)["id"].get<int>();
    value->erase("id");
    replies[id] = json::to_json(*value);
  }
  return replies;
}

TEST(IpcShell, ChecksEveryCallAgainstTheCallingWindowBeforeDispatch) {
  const auto replies = run({
      R"({"id":1,"window":"main","cmd":"host_os"})",
      R"({"id":2,"window":"menubar","event":"open"})",
      R"({"id":3,"window":"menubar","cmd":"host_os"})",
      R"({"id":4,"window":"main","cmd":"chat_browser_open","args":{}})",
      R"({"id":5,"window":"source","event":"open"})",
      R"({"id":6,"window":"source","cmd":"chat_browser_open","args":{}})",
      R"({"id":7,"window":"main","cmd":"host_os","origin":"https://elsewhere.example"})",
      R"({"id":8,"window":"main","cmd":"Host_os"})",
      R"({"id":9,"window":"main","cmd":"display_prefs"})",
      R"({"id":10,"window":"main","cmd":"updater_is_enabled"})",
      R"({"id":11,"window":"main","cmd":"deep_link_scheme"})",
      R"({"id":12,"window":"menubar","cmd":"open_external","args":{"url":"https://x"}})",
  });
  EXPECT_EQ(replies.at(1), R"({"ok":"windows"})");
  // The setup hook has made the menu-bar window already, hidden.
  EXPECT_EQ(replies.at(2), R"({"err":"a window labelled \"menubar\" exists already"})");
  EXPECT_EQ(replies.at(3), R"({"err":"Command host_os not allowed by ACL"})");
  EXPECT_EQ(replies.at(4), R"({"err":"Command chat_browser_open not found"})");
  EXPECT_EQ(replies.at(6), R"({"err":"Command chat_browser_open not allowed by ACL"})");
  EXPECT_EQ(replies.at(7), R"({"err":"Command host_os not allowed by ACL"})");
  EXPECT_EQ(replies.at(8), R"({"err":"Command Host_os not allowed by ACL"})");
  EXPECT_EQ(replies.at(9), R"({"ok":{"increaseContrast":false,"reduceTransparency":false}})");
  EXPECT_EQ(replies.at(10), R"({"ok":true})");
  EXPECT_EQ(replies.at(11), R"({"ok":"tessary"})");
  EXPECT_EQ(replies.at(12), R"({"err":"Command open_external not allowed by ACL"})");
}

// A temporary folder, removed with the object.
struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/tessary-ipc-shell-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

TEST(IpcShell, TakesVaultSignersFromAFileAndRefusesOneItCannotRead) {
  const std::string good = std::string(TESSARY_VECTORS_DIR) + "/vault/dev-signers.json";
  EXPECT_EQ(
      run({R"({"id":1,"window":"main","cmd":"host_os"})"}, {"ipc-shell", "--vault-signers=" + good})
          .at(1),
      R"({"ok":"windows"})");

  TempDir dir;
  const std::string bad = dir.path + "/signers.json";
  std::ofstream(bad) << R"({"not":"an array"})";
  for (const std::string& path : {bad, dir.path + "/missing.json"}) {
    const auto result = test::run_process(IPC_SHELL, {"ipc-shell", "--vault-signers=" + path}, "");
    EXPECT_EQ(result.exit_code, 2) << path;
    EXPECT_EQ(result.err, "ipc-shell: cannot read the vault signers of " + path + "\n");
  }
}

TEST(IpcShell, AVaultCopyGoesToTheSessionClipboardFolderAndIsClearedAtQuit) {
  TempDir runtime;
  const std::string folder = runtime.path + "/app.tessary.client/clipboard";
  const std::vector<std::string> lines = {
      R"({"id":1,"window":"main","cmd":"agent_vault_copy_code","args":{"code":"Ab12"}})",
      R"({"id":2,"window":"main","cmd":"agent_vault_copy_code","args":{"code":"Ab-1"}})"};
  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", runtime.path}};
  const auto replies = run(lines, {"ipc-shell"}, env);
  EXPECT_EQ(replies.at(1), R"({"ok":null})");
  EXPECT_EQ(replies.at(2), R"({"err":{"kind":"other"}})");
  EXPECT_TRUE(std::filesystem::exists(folder + "/lock"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/text"));  // cleared at quit

  // While another program holds the folder's clipboard, the copy fails.
  const int held = ::open((folder + "/lock").c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(run(lines, {"ipc-shell"}, env).at(1), R"({"err":{"kind":"other"}})");
  ::close(held);
}

TEST(IpcShell, RawBodyProbeIsTrueOnlyForRawBytes) {
  const auto replies = run({
      R"({"id":1,"window":"main","cmd":"ipc_raw_body_probe","bytes_b64":"AAEC"})",
      R"({"id":2,"window":"main","cmd":"ipc_raw_body_probe","bytes_b64":""})",
      R"({"id":3,"window":"main","cmd":"ipc_raw_body_probe","args":{}})",
      R"({"id":4,"window":"main","cmd":"ipc_raw_body_probe","args":[1,2,3]})",
      R"({"id":5,"window":"main","cmd":"ipc_raw_body_probe"})",
      R"({"id":6,"window":"main","cmd":"host_os","bytes_b64":"AAEC"})",
  });
  EXPECT_EQ(replies.at(1), R"({"ok":true})");
  EXPECT_EQ(replies.at(2), R"({"ok":true})");
  EXPECT_EQ(replies.at(3), R"({"ok":false})");
  EXPECT_EQ(replies.at(4), R"({"ok":false})");
  EXPECT_EQ(replies.at(5), R"({"ok":false})");
  EXPECT_EQ(replies.at(6), R"({"ok":"windows"})");
}

TEST(IpcShell, ListsTheLocalMcpServersToTheMainWindowOnly) {
  const auto replies = run({
      R"({"id":1,"window":"main","cmd":"local_mcp_list","args":{}})",
      R"({"id":2,"window":"menubar","cmd":"local_mcp_list","args":{}})",
  });
  EXPECT_EQ(replies.at(1), R"({"ok":[]})");
  EXPECT_NE(replies.at(2).find(R"("err")"), std::string::npos) << replies.at(2);
}

// The fake helper sits beside ipc-shell, where the program looks for its helper.
TEST(IpcShell, RunsHelperCommandsOnTheHelperHomeAndAnswersTheirOutcomes) {
  test::FakeHelperPlan plan(json::parse(R"({
    "variables": ["AGENT_DESKTOP_HOME", "AGENT_DESKTOP_X", "AGENT_DESKTOP_SESSION",
                  "agent_desktop_lower"],
    "rules": [
      {"args": ["list-apps"], "stdout": " {\"ok\":true,\"data\":{\"apps\":[1]}}\n", "exit": 3},
      {"args": ["boom"], "stdout":
        "{\"ok\":false,\"error\":{\"code\":\"X\",\"suggestion\":\"s\",\"disposition\":{\"retry\":\"safe\"},\"details\":{\"kind\":\"k\",\"after_action\":1}}}"},
      {"args": ["noise"], "stdout": "log line\n{\"ok\":true}"}
    ]})")
                                .value());
  const auto replies = run(
      {
          R"({"id":1,"agent_desktop":{"args":["list-apps","--x"],"session":"s1","window":"main"}})",
          R"({"id":2,"agent_desktop":{"args":["boom"]}})",
          R"({"id":3,"agent_desktop":{"args":["noise"],"session":"bad.id"}})",
          R"({"id":4,"agent_desktop":{"args":["other"]}})",
          R"({"id":5,"agent_desktop":{"args":[1]}})",
          // The stop deletes the helper home: after the helper commands.
          R"({"id":7,"wait":true})",
          R"({"id":6,"window":"main","cmd":"computer_use_stop"})",
      },
      {"ipc-shell"},
      {{"AGENT_DESKTOP_X", "1"}, {"AGENT_DESKTOP_SESSION", "s9"}, {"agent_desktop_lower", "kept"}});
  EXPECT_EQ(replies.at(1), R"({"ok":{"data":{"apps":[1]}}})");
  EXPECT_EQ(replies.at(2),
            R"({"ok":{"helperError":{"afterActionDelivery":"unknown","code":"X","delivery":)"
            R"("unknown","details":"{\"after_action\":1,\"kind\":\"k\"}","kind":"k",)"
            R"("message":"","retry":"safe","suggestion":"s"}}})");
  EXPECT_EQ(replies.at(3), R"({"ok":{"notRun":"unreadable"}})");
  EXPECT_EQ(replies.at(4),
            R"({"ok":{"helperError":{"code":"FAKE_NO_RULE","delivery":"unknown","message":)"
            R"("no rule of the plan matches","retry":"unknown"}}})");
  EXPECT_EQ(replies.at(5), R"({"err":"agent_desktop args are texts"})");
  EXPECT_EQ(replies.at(6), R"({"ok":{"saved":true,"stopped":true}})");

  std::map<std::string, json::Value> runs;
  for (const auto& entry : plan.runs()) runs[entry["argv"].back().get<std::string>()] = entry;
  ASSERT_EQ(runs.size(), 4u) << plan.runs().size();
  EXPECT_EQ(runs["--x"]["argv"], json::Value::array({"--session=s1", "list-apps", "--x"}));
  EXPECT_EQ(runs["noise"]["argv"], json::Value::array({"noise"}));
  const json::Value& variables = runs["--x"]["variables"];
  EXPECT_TRUE(variables["AGENT_DESKTOP_X"].is_null());
  EXPECT_TRUE(variables["AGENT_DESKTOP_SESSION"].is_null());
  EXPECT_EQ(variables["agent_desktop_lower"], "kept");
  EXPECT_EQ(variables["AGENT_DESKTOP_HOME"], runs["--x"]["cwd"]);
  EXPECT_TRUE(runs["--x"]["cwd"].get<std::string>().ends_with("/computer-use"));
}

TEST(IpcShell, RunsToolCommandsInsideTheCursorSessionWithTheLabel) {
  test::FakeHelperPlan plan(json::parse(R"({"rules": [
      {"args": ["session", "start"],
       "stdout": "{\"ok\":true,\"data\":{\"session_id\":\"S1\",\"trace\":\"off\"}}"},
      {"stdout": "{\"ok\":true,\"data\":1}"}
    ]})")
                                .value());
  const auto replies = run({
      R"({"id":1,"agent_desktop":{"args":["list-apps"],"overlay":true}})",
      R"({"id":2,"wait":true})",
      R"({"id":3,"agent_desktop":{"args":["snapshot"],"overlay":true}})",
      R"({"id":4,"wait":true})",
      R"({"id":5,"agent_desktop":{"label":{"agent":"Ada","intent":"Save  the file"}}})",
      R"({"id":6,"wait":true})",
      R"({"id":7,"agent_desktop":{"label":{}}})",
      R"({"id":8,"wait":true})",
      R"({"id":9,"agent_desktop":{"args":["snapshot"]}})",
      R"({"id":10,"agent_desktop":{"label":{"agent":1}}})",
  });
  EXPECT_EQ(replies.at(1), R"({"ok":{"data":1}})");
  EXPECT_EQ(replies.at(3), R"({"ok":{"data":1}})");
  EXPECT_EQ(replies.at(5), R"({"ok":null})");
  EXPECT_EQ(replies.at(7), R"({"ok":null})");
  EXPECT_EQ(replies.at(10), R"({"err":"agent_desktop label texts are strings"})");
  // The exit step's end of the session may follow, not waited for.
  std::vector<json::Value> argvs;
  for (const auto& entry : plan.runs()) argvs.push_back(entry["argv"]);
  if (argvs.size() > 7) argvs.resize(7);
  EXPECT_EQ(
      argvs,
      (std::vector<json::Value>{
          json::Value::array({"list-apps"}),
          json::Value::array({"session", "start", "--no-trace", "--cursor", "--name=Tessary"}),
          json::Value::array({"--session=S1", "cursor-overlay", "enable", "--label=Tessary"}),
          json::Value::array({"--session=S1", "snapshot"}),
          json::Value::array({"--session=S1", "cursor-overlay", "enable",
                              "--label=Ada \u00b7 Save the file", "--max-words=8"}),
          json::Value::array(
              {"--session=S1", "cursor-overlay", "enable", "--label=Tessary", "--max-words=8"}),
          json::Value::array({"snapshot"}),
      }));
}

TEST(IpcShell, PicksFilesThroughQueuedDialogAnswersAndPrintsDialogsAndLogs) {
  TempDir dir;
  const std::string file = dir.path + "/notes.txt";
  std::ofstream(file) << "hello";
  std::string out;
  const auto replies = run(
      {
          R"({"id":1,"dialog":"files","answer":[")" + file + R"(",")" + dir.path + R"("]})",
          R"({"id":2,"window":"main","cmd":"uploads_pick_files","args":{"args":{"multiple":true}}})",
          R"({"id":3,"wait":true})",
          R"({"id":4,"window":"main","cmd":"uploads_pick_files","args":{"args":{}}})",
          R"({"id":5,"dialog":"folder","answer":"/x","delay_ms":5})",
          R"({"id":6,"dialog":"files","answer":"/not/a/list"})",
          R"({"id":7,"window":"main","cmd":"uploads_cancel","args":{"jobId":"j"}})",
          R"({"id":8,"window":"main","cmd":"uploads_kick"})",
          R"({"id":9,"window":"main","cmd":"uploads_feed","bytes_b64":"AAEC",)"
          R"("headers":{"x-tessary-upload":"[\"j\",1]"}})",
          R"({"id":10,"window":"main","cmd":"uploads_cancel_all","args":{"forgetFolders":true}})",
      },
      {"ipc-shell"}, {}, &out);
  EXPECT_EQ(replies.at(1), R"({"ok":null})");
  const auto picked = json::parse(replies.at(2));
  ASSERT_TRUE(picked.has_value()) << replies.at(2);
  ASSERT_EQ((*picked)["ok"].size(), 1u) << replies.at(2);
  EXPECT_EQ((*picked)["ok"][0]["name"], "notes.txt");
  EXPECT_EQ((*picked)["ok"][0]["size"], 5);
  EXPECT_EQ(replies.at(4), R"({"ok":[]})");
  EXPECT_EQ(replies.at(5), R"({"ok":null})");
  EXPECT_EQ(replies.at(6), R"({"err":"a files answer is a list of paths or null"})");
  EXPECT_EQ(replies.at(7), R"({"ok":null})");
  EXPECT_EQ(replies.at(8), R"({"ok":null})");
  EXPECT_EQ(
      replies.at(9),
      R"({"err":{"kind":"invalid_argument","message":"no upload is waiting for that piece"}})");
  const auto drop_token = json::parse(replies.at(10));
  ASSERT_TRUE(drop_token && (*drop_token)["ok"].is_string()) << replies.at(10);
  EXPECT_EQ((*drop_token)["ok"].get<std::string>().size(), 32u);

  const auto shown_multiple = out.find(R"({"dialog":"files","multiple":true})");
  EXPECT_NE(shown_multiple, std::string::npos) << out;
  EXPECT_NE(out.find(R"({"dialog":"files","multiple":false})", shown_multiple), std::string::npos)
      << out;
  EXPECT_NE(out.find(R"({"log":{"level":"WARN","target":"app_lib::computer::look",)"
                     R"("message":"computer: accessibility trusted=true"}})"),
            std::string::npos)
      << out;
}

TEST(IpcShell, SavesTextWhereAQueuedSaveDialogAnswers) {
  TempDir dir;
  const std::string file = dir.path + "/saved.txt";
  std::string out;
  const auto replies = run(
      {
          R"({"id":1,"dialog":"save","answer":")" + file + R"("})",
          R"({"id":2,"dialog":"save","answer":null})",
          R"({"id":3,"dialog":"save","answer":7})",
          R"({"id":4,"window":"main","cmd":"save_text_file",)"
          R"("args":{"suggestedName":"notes \"1\".txt","contents":"hello"}})",
          R"({"id":5,"wait":true})",
          R"({"id":6,"window":"main","cmd":"save_text_file",)"
          R"("args":{"suggestedName":"b.txt","contents":"other"}})",
      },
      {"ipc-shell"}, {}, &out);
  EXPECT_EQ(replies.at(1), R"({"ok":null})");
  EXPECT_EQ(replies.at(2), R"({"ok":null})");
  EXPECT_EQ(replies.at(3), R"({"err":"a save answer is a path or null"})");
  EXPECT_EQ(replies.at(4), R"({"ok":true})");
  EXPECT_EQ(replies.at(6), R"({"ok":false})");
  std::ifstream in(file);
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, "hello");
  const auto first = out.find(R"({"dialog":"save","suggestedName":"notes \"1\".txt"})");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(R"({"dialog":"save","suggestedName":"b.txt"})", first), std::string::npos)
      << out;
}

TEST(IpcShell, HandsOpenInCopiesToTheRecordingOpener) {
  TempDir dir;
  const std::map<std::string, std::string> env = {{"XDG_CACHE_HOME", dir.path + "/cache"}};
  // "x.pdf" as base64.
  const auto made = run({R"({"id":1,"window":"main","cmd":"cache_file_for_open",)"
                         R"("bytes_b64":"eC5wZGY=","headers":{"x-tessary-upload":)"
                         R"("{\"artifactId\":\"a1\",\"version\":\"v1\",\"name\":\"x.pdf\"}"}})"},
                        {"ipc-shell"}, env);
  auto answer = json::parse(made.at(1));
  ASSERT_TRUE(answer && answer->contains("ok")) << made.at(1);
  const std::string path = (*answer)["ok"].get<std::string>();
  ASSERT_TRUE(path.ends_with("/open-in/a1/v1/x.pdf")) << path;

  std::string quoted;
  json::write_string(quoted, path);
  std::string out;
  const auto replies = run(
      {
          R"({"id":1,"opener":"fail","message":"no file manager"})",
          R"({"id":2,"window":"main","cmd":"reveal_in_finder","args":{"path":)" + quoted + "}}",
          R"({"id":3,"wait":true})",
          R"({"id":4,"window":"main","cmd":"reveal_in_finder","args":{"path":)" + quoted + "}}",
          R"({"id":5,"wait":true})",
          R"({"id":6,"window":"main","cmd":"open_file_with","args":{"path":)" + quoted + "}}",
          R"({"id":7,"opener":"nope"})",
      },
      {"ipc-shell"}, env, &out);
  EXPECT_EQ(replies.at(1), R"({"ok":null})");
  EXPECT_EQ(replies.at(2),
            R"({"err":{"kind":"invalid_argument","message":"could not reveal: no file manager"}})");
  EXPECT_EQ(replies.at(4), R"({"ok":null})");
  EXPECT_EQ(replies.at(6), R"({"ok":null})");
  EXPECT_TRUE(replies.at(7).starts_with(R"({"err":)")) << replies.at(7);
  EXPECT_NE(out.find(R"({"opener":"reveal","path":)" + quoted + "}"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"opener":"open","path":)" + quoted + "}"), std::string::npos) << out;
}

TEST(IpcShell, ExtractsADocumentInAChildOfItsOwn) {
  // "Ay\xFEe" is Windows-1254 text; the rest are no document at all.
  const auto replies = run({
      R"({"id":1,"window":"main","cmd":"extract_document","bytes_b64":"QXn+ZQ=="})",
      R"({"id":2,"window":"main","cmd":"extract_document","bytes_b64":""})",
      R"({"id":3,"window":"main","cmd":"extract_document","bytes_b64":"JVBERg=="})",
      R"({"id":4,"window":"main","cmd":"extract_document","args":{"x":1}})",
  });
  EXPECT_EQ(replies.at(1), R"({"ok":"Ayşe"})");
  EXPECT_EQ(replies.at(2), R"({"err":"that document could not be read, so nothing was sent"})");
  EXPECT_EQ(replies.at(3), R"({"err":"that document could not be read, so nothing was sent"})");
  EXPECT_TRUE(replies.at(4).starts_with(R"({"err":"invalid argument: upload body: )"))
      << replies.at(4);
}

}  // namespace
}  // namespace tessary
