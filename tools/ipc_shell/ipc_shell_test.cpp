// The whole program driven from outside through ipc-shell: real start-up, real permission
// tables, real dispatcher.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/base64.hpp"
#include "reply_lines.hpp"
#include "support/fake_agent_desktop/fake_helper_plan.hpp"
#include "support/private_bus.hpp"
#include "support/read_file.hpp"
#include "support/source_paths.hpp"
#include "support/subprocess.hpp"

namespace tessary {
namespace {

// Runs ipc-shell over `lines` and returns its reply lines by id (as compact JSON texts); `out`
// gets the whole output.
std::map<int, std::string> run(const std::vector<std::string>& lines,
                               std::vector<std::string> argv = {"ipc-shell"},
                               std::map<std::string, std::string> env = {},
                               std::string* out = nullptr) {
  // The child reads one JSON object per line, so each script line gets its own line break. A
  // script entry must therefore hold no raw line break itself; a `\n` inside a raw string literal
  // is still two characters and is fine.
  std::string input;
  for (const auto& line : lines) input += line + "\n";
  // A home of its own, so that start-up writes (deep-link entries, the run marker) stay out of
  // the real one.
  const std::string home = "/tmp/tessary-ipc-shell-test-" + std::to_string(::getpid());
  // `emplace` leaves a key alone that the caller already gave. A test can pass its own
  // `XDG_CACHE_HOME` and find its files after the run, while the folders it left out still fall
  // under the temporary home.
  env.emplace("HOME", home);
  env.emplace("XDG_DATA_HOME", home + "/data");
  env.emplace("XDG_CACHE_HOME", home + "/cache");
  env.emplace("XDG_CONFIG_HOME", home + "/config");
  // This blocks until the child has ended, so replies are only examined afterwards. A test that
  // needs one reply to build its next line has to use `test::RunningProcess` instead.
  const auto result = test::run_process(IPC_SHELL, argv, input, env);
  // Only the home made here is removed. Folders that the caller named in `env` survive, which is
  // what lets some tests call `run` twice and carry state from the first program to the second.
  std::filesystem::remove_all(home);
  // An EXPECT, not an ASSERT, since the function must still return a map. After a bad exit the
  // replies that did arrive are parsed, so a test may report both the exit code and the reply that
  // is wrong.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  if (out != nullptr) *out = result.out;
  std::map<int, std::string> replies;
  std::size_t start = 0;
  // Walks the output line by line. A last line without a line break is handled too: `end` is then
  // `npos`, `substr` cuts the huge length down to what is left, and `start` jumps to the end of
  // the text so that the loop stops.
  while (start < result.out.size()) {
    const std::size_t end = result.out.find('\n', start);
    const std::string line = result.out.substr(start, end - start);
    start = end == std::string::npos ? result.out.size() : end + 1;
    auto value = json::parse(line);
    // The output also carries lines that answer no call, such as shown dialogs, log records and
    // window events. They have no id and are left out here; a test that wants them reads them from
    // `out`.
    if (!value || !value->contains("id")) continue;
    const int id = (*value)["id"].get<int>();
    // Without its id, a reply can be compared with a fixed text whatever number the script gave
    // it. The comparison is on the serialised text, so expected texts must have the same key order
    // and no spaces.
    value->erase("id");
    // A second reply with the same id would replace the first, so ids within a script must differ.
    // An id that got no reply is absent from the map, and `replies.at(id)` then throws and fails
    // the test.
    replies[id] = json::to_json(*value);
  }
  return replies;
}

// Linux lists one mapping per line in `/proc/<pid>/maps`, so counting lines counts mappings. If
// the file cannot be opened, for instance because the process is gone, the loop never runs and the
// result is 0.
std::size_t memory_map_count(int pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);) ++count;
  return count;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa". The texts searched for in this test cannot overlap themselves, so there each hit is
// one reply.
std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Every call kept a joinable thread (and so its stack's mappings) until the input ended, so a long
// script ran out of them after some 32,000 calls.
TEST(IpcShell, ALongScriptKeepsNoThreadOfAnAnsweredCall) {
  const std::string home = "/tmp/tessary-ipc-shell-long-" + std::to_string(::getpid());
  // The process stays up between batches, because its mappings have to be measured while it is
  // still running. `run` would only return once it had ended.
  test::RunningProcess run(IPC_SHELL, {"ipc-shell"},
                           {{"HOME", home},
                            {"XDG_DATA_HOME", home + "/data"},
                            {"XDG_CACHE_HOME", home + "/cache"},
                            {"XDG_CONFIG_HOME", home + "/config"},
                            // One malloc arena: busy threads would otherwise add arenas, which
                            // stay mapped and are not what this test counts.
                            {"MALLOC_ARENA_MAX", "1"}});
  // Sends `count` calls with ids from `first` on and returns once all are answered. An ASSERT in
  // here leaves only the lambda, so the test body continues after a failed batch.
  auto calls = [&](int first, int count) {
    std::string lines;
    for (int id = first; id < first + count; ++id) {
      lines += R"({"id":)" + std::to_string(id) + R"(,"window":"main","cmd":"host_os"})" + "\n";
    }
    ASSERT_TRUE(run.write_input(lines));
    // The output is searched from its beginning, so the target is the total of all batches, not
    // the size of this one. It relies on ids running from 1 without a gap: `calls(201, 3000)`
    // waits for 201 + 3000 - 1 = 3200 replies.
    const std::size_t want = static_cast<std::size_t>(first + count - 1);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Polls every 50 ms up to the deadline, so a program that stops answering ends in a failed
    // check rather than a hanging test.
    while (count_of(run.output_so_far(), R"("ok":"windows")") < want &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Checked again after the loop, which may have ended by the deadline. Equality also catches a
    // call answered twice, which the loop's `<` would let pass.
    ASSERT_EQ(count_of(run.output_so_far(), R"("ok":"windows")"), want);
  };
  // A first batch before the baseline, so that mappings the program makes once and keeps, such as
  // those of libraries and its heap, are already in `before` and do not count as growth.
  calls(1, 200);
  const std::size_t before = memory_map_count(run.pid());
  // If each of these 3000 calls kept its thread, at two mappings apiece the count would grow by
  // about 6000. The limit of 300 lies far below that and still leaves room for some 150 threads
  // that are only just ending.
  calls(201, 3000);
  // Threads that ended are joined when the next call comes, and on a busy machine many calls
  // may still be ending after their replies are out: a few more calls let them go, while a kept
  // thread never would.
  const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t after = memory_map_count(run.pid());
  // The ids carry on at 3201, right after the last batch, because `calls` works out its target
  // from them. The loop ends as soon as the count is under the limit or after ten seconds; the
  // check below then decides on the last count taken.
  for (int id = 3201; after >= before + 300 && std::chrono::steady_clock::now() < settled; ++id) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    calls(id, 1);
    after = memory_map_count(run.pid());
  }
  // Each kept thread holds two mappings (its stack and guard page).
  EXPECT_LT(after, before + 300) << before << " mappings before, " << after << " after";
  EXPECT_EQ(run.wait().exit_code, 0);
  std::filesystem::remove_all(home);
}

// The reply of `id` in ipc-shell's output, without its id, or "none".
std::string reply_text(const std::string& out, int id) {
  // Scans for the first line with this id, unlike `run`, which keeps the last one. It is meant for
  // tests that start the program themselves and so have only the raw output.
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto value = json::parse(line);
    // A line without an id yields a null value, which never equals an int, so dialog and log lines
    // are passed over. The object check comes first because `value` looks up a member and needs an
    // object.
    if (!value || !value->is_object() || value->value("id", json::Value()) != id) continue;
    value->erase("id");
    return json::to_json(*value);
  }
  // The word "none" is no JSON text, so it can never equal an expected reply. A missing reply
  // therefore fails the comparison and shows up as such in the message.
  return "none";
}

// The pages' log, store and deep-link commands answered "Command ... not found"; a refused call's
// name went into the log as given, so a name holding a line break wrote a forged line. Through
// the real permission tables: the store's file is what the next start reads its device id from.
TEST(IpcShell, ThePagesPluginCommandsAnswerAndTheirTextsStayOneLine) {
  const std::string home = "/tmp/tessary-ipc-shell-plugins-" + std::to_string(::getpid());
  // The folder name depends only on the process id, which the system reuses. Files left by an
  // aborted earlier run would otherwise put an old store and log under this test.
  std::filesystem::remove_all(home);
  // Both program starts below use this same environment. The second one must find the store file
  // that the first one wrote, so the home is removed only at the very end.
  const std::map<std::string, std::string> env = {{"HOME", home},
                                                  {"XDG_DATA_HOME", home + "/data"},
                                                  {"XDG_CACHE_HOME", home + "/cache"},
                                                  {"XDG_CONFIG_HOME", home + "/config"}};
  // The digits are in mixed case on purpose: the store has to keep the text exactly as given,
  // while the second start reports the same digits in lower case and grouped as a UUID.
  const std::string device = "dev_0123456789abcdef0123456789ABCDEF";
  // In a raw string `\n` is a backslash and an n. Placed inside a JSON text it is an escape, so
  // the program receives a name with a real line break in it, followed by something shaped like a
  // log line of its own.
  const std::string forged = R"(x\n[2026-01-01][00:00:00][app_lib][ERROR] forged)";
  // The store is loaded and written from the menu-bar window (3 and 4) but read from the main
  // window (9) with the same `rid` of 1, so the last reply shows that both windows reach the same
  // store.
  const std::vector<std::string> lines = {
      R"({"id":1,"window":"main","cmd":"plugin:log|log","args":{"level":3,"message":"page )"
      R"(line\n[2026-01-01][00:00:00][app_lib][ERROR] forged","location":"app.js"}})",
      R"({"id":2,"window":"menubar","event":"open"})",
      R"({"id":3,"window":"menubar","cmd":"plugin:store|load","args":{"path":"app-state.json"}})",
      R"({"id":4,"window":"menubar","cmd":"plugin:store|set","args":{"rid":1,"key":"device_id",)"
      R"("value":")" +
          device + R"("}})",
      R"({"id":5,"window":"main","cmd":"plugin:store|load","args":{"path":"../out.json"}})",
      R"({"id":6,"window":"main","cmd":"plugin:deep-link|get_current"})",
      R"({"id":7,"window":"menubar","cmd":"plugin:deep-link|get_current"})",
      R"({"id":8,"window":"menubar","cmd":")" + forged + R"("})",
      R"({"id":9,"window":"main","cmd":"plugin:store|get","args":{"rid":1,"key":"device_id"}})",
  };
  std::string input;
  for (const auto& line : lines) input += line + "\n";
  const auto first = test::run_process(IPC_SHELL, {"ipc-shell"}, input, env);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(reply_text(first.out, 1), R"({"ok":null})");
  EXPECT_EQ(reply_text(first.out, 3), R"({"ok":1})");
  EXPECT_EQ(reply_text(first.out, 4), R"({"ok":null})");
  // Only the start of the text is compared; the rest is the reason for refusing the path, which is
  // not fixed here. The check for `out.json` further down makes sure that the refusal also left
  // nothing on disk.
  EXPECT_TRUE(reply_text(first.out, 5).starts_with(R"({"err":"command load invalid args `path`)"))
      << reply_text(first.out, 5);
  EXPECT_EQ(reply_text(first.out, 6), R"({"ok":null})");
  EXPECT_EQ(reply_text(first.out, 7),
            R"({"err":"Command plugin:deep-link|get_current not allowed by ACL"})");
  EXPECT_EQ(reply_text(first.out, 9), R"({"ok":")" + device + R"("})");
  // Read after the program has ended, so this is what reached the disk and not just what the store
  // held in memory. The device id stands there unchanged, with its prefix and its upper-case
  // letters.
  EXPECT_EQ(test::read_file(home + "/data/app.tessary.client/app-state.json").value_or(""),
            R"({"device_id":")" + device + R"("})");
  // This is where "../out.json" would land if it were joined to the program's data folder
  // `/data/app.tessary.client`: one level up, directly in `/data`.
  EXPECT_FALSE(std::filesystem::exists(home + "/data/out.json"));

  const std::string log =
      test::read_file(home + "/cache/app.tessary.client/logs/tessary.log").value_or("");
  // In this ordinary literal `\\n` stands for a backslash and an n, so the log must hold the break
  // in written-out form. The page's level 3 appears as INFO and its `location` as part of the
  // target.
  EXPECT_NE(log.find("[webview:app.js][INFO] page line\\n[2026-01-01]"), std::string::npos) << log;
  EXPECT_NE(log.find("refused x\\n[2026-01-01][00:00:00][app_lib][ERROR] forged"),
            std::string::npos)
      << log;
  // Here `\n` is a real line break. No log line may begin with the forged date; together with the
  // two searches above, this shows that the texts were kept in the log but could not start a line.
  EXPECT_EQ(log.find("\n[2026-01-01]"), std::string::npos) << log;

  // The next start takes the device id of the store's file for its crash reports.
  const auto second = test::run_process(IPC_SHELL, {"ipc-shell"},
                                        R"({"id":1,"window":"main","cmd":"diagnostics_identity"})"
                                        "\n",
                                        env);
  // The prefix `dev_` is dropped, the 32 digits are put in lower case and split 8-4-4-4-12:
  // `0123456789abcdef0123456789ABCDEF` becomes `01234567-89ab-cdef-0123-456789abcdef`.
  EXPECT_NE(reply_text(second.out, 1).find(R"("deviceId":"01234567-89ab-cdef-0123-456789abcdef")"),
            std::string::npos)
      << reply_text(second.out, 1);
  std::filesystem::remove_all(home);
}

// Replies 4 and 6 prove the order of the two steps. The same command is "not found" for the main
// window, which may call it but gets no handler, and "not allowed" for the source window. Were the
// command looked up first, both would say "not found".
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
  // The same command succeeds for the main window in call 1, so the refusal comes from the calling
  // window alone.
  EXPECT_EQ(replies.at(3), R"({"err":"Command host_os not allowed by ACL"})");
  EXPECT_EQ(replies.at(4), R"({"err":"Command chat_browser_open not found"})");
  EXPECT_EQ(replies.at(6), R"({"err":"Command chat_browser_open not allowed by ACL"})");
  // The window is the one that succeeded in call 1; only the origin differs. A permitted window
  // does not carry its rights over to a page from elsewhere.
  EXPECT_EQ(replies.at(7), R"({"err":"Command host_os not allowed by ACL"})");
  // Command names are matched exactly, including case. An unlisted spelling ends at the permission
  // check and gets the same answer as a forbidden command.
  EXPECT_EQ(replies.at(8), R"({"err":"Command Host_os not allowed by ACL"})");
  EXPECT_EQ(replies.at(9), R"({"ok":{"increaseContrast":false,"reduceTransparency":false}})");
  EXPECT_EQ(replies.at(10), R"({"ok":true})");
  EXPECT_EQ(replies.at(11), R"({"ok":"tessary"})");
  EXPECT_EQ(replies.at(12), R"({"err":"Command open_external not allowed by ACL"})");
}

// A temporary folder, removed with the object.
struct TempDir {
  // `mkdtemp` writes the chosen name over the X characters, so it needs a writable array; a
  // pointer to a string literal would not do.
  TempDir() {
    char pattern[] = "/tmp/tessary-ipc-shell-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  // Removes the folder with all its contents. Tests that also start a `RunningProcess` or a fake
  // service declare the `TempDir` first: objects are destroyed in reverse order, so the folder
  // outlives whatever is still using it.
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

TEST(IpcShell, TakesVaultSignersFromAFileAndRefusesOneItCannotRead) {
  const std::string good = test::vectors_dir() + "/vault/dev-signers.json";
  EXPECT_EQ(
      run({R"({"id":1,"window":"main","cmd":"host_os"})"}, {"ipc-shell", "--vault-signers=" + good})
          .at(1),
      R"({"ok":"windows"})");

  TempDir dir;
  const std::string bad = dir.path + "/signers.json";
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file. A named stream still open at the next step could leave the program reading an
  // empty file.
  std::ofstream(bad) << R"({"not":"an array"})";
  // Two ways to fail: a file that is valid JSON but not the array that is wanted, and a file that
  // does not exist. Both must stop the start with the same message.
  for (const std::string& path : {bad, dir.path + "/missing.json"}) {
    // Started directly, because `run` expects exit code 0 and would itself report a failure for
    // this deliberate refusal.
    const auto result = test::run_process(IPC_SHELL, {"ipc-shell", "--vault-signers=" + path}, "");
    EXPECT_EQ(result.exit_code, 2) << path;
    EXPECT_EQ(result.err, "ipc-shell: cannot read the vault signers of " + path + "\n");
  }
}

TEST(IpcShell, TakesThePackHostAndDigestsFromItsOptions) {
  // Nothing listens on port 1: the pack's first fetch goes there and is offline.
  const auto replies = run(
      {R"({"id":1,"window":"main","cmd":"cad_pack_ready","args":{"onProgress":"__CHANNEL__:1"}})"},
      {"ipc-shell", "--pack-base=https://127.0.0.1:1/",
       "--cad-pack-digest=" + std::string(64, 'c')});
  // Only the stable front of the message is compared: the error kind and the name of the file
  // being fetched. What follows describes the connection failure and may vary.
  EXPECT_TRUE(replies.at(1).starts_with(R"({"err":{"kind":"offline","message":"manifest.json: )"))
      << replies.at(1);
  // An address with plain http is turned down when the options are read, before any command could
  // use it, so the empty input does not matter.
  const auto plain =
      test::run_process(IPC_SHELL, {"ipc-shell", "--pack-base=http://127.0.0.1:1"}, "");
  EXPECT_EQ(plain.exit_code, 2);
  EXPECT_EQ(plain.err, "ipc-shell: --pack-base must be an https origin\n");
}

// The three runs of the program's life are seen from the folder: the copy is answered, the text is
// gone after the exit, and the lock file stays. The second half depends on that left-over lock
// file.
TEST(IpcShell, AVaultCopyGoesToTheSessionClipboardFolderAndIsClearedAtQuit) {
  TempDir runtime;
  const std::string folder = runtime.path + "/app.tessary.client/clipboard";
  // Both lines go through the same command; the hyphen in "Ab-1" is what makes the second code
  // unacceptable. It gets the bare kind "other", with no message that might repeat the code.
  const std::vector<std::string> lines = {
      R"({"id":1,"window":"main","cmd":"agent_vault_copy_code","args":{"code":"Ab12"}})",
      R"({"id":2,"window":"main","cmd":"agent_vault_copy_code","args":{"code":"Ab-1"}})"};
  // `run` adds its own home to this environment and removes only that, so the runtime folder is
  // still there to be examined after the exit.
  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", runtime.path}};
  const auto replies = run(lines, {"ipc-shell"}, env);
  EXPECT_EQ(replies.at(1), R"({"ok":null})");
  EXPECT_EQ(replies.at(2), R"({"err":{"kind":"other"}})");
  EXPECT_TRUE(std::filesystem::exists(folder + "/lock"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/text"));  // cleared at quit

  // While another program holds the folder's clipboard, the copy fails.
  const int held = ::open((folder + "/lock").c_str(), O_RDWR);
  // The file is opened without `O_CREAT`, so this works only because the first run left the lock
  // file behind.
  ASSERT_GE(held, 0);
  // A `flock` belongs to the open file description, so the child's own opening of the file
  // competes with this one. `LOCK_NB` makes the call return at once instead of waiting if somebody
  // else holds the lock.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // The very line that was answered with ok above now fails, so the held lock is the only
  // difference. The lock is released when `held` is closed, and must stay held until this run has
  // ended.
  EXPECT_EQ(run(lines, {"ipc-shell"}, env).at(1), R"({"err":{"kind":"other"}})");
  ::close(held);
}

// What counts is whether the body was sent as bytes, not what it holds. An empty `bytes_b64` is
// still a raw body and gives true, while the JSON array [1,2,3] gives false even though its items
// could be read as bytes.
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
  // A command that takes no body ignores the bytes instead of refusing the call.
  EXPECT_EQ(replies.at(6), R"({"ok":"windows"})");
}

TEST(IpcShell, FetchesTheApplicationsFilesAsTheEngineAsksForThem) {
  const auto replies = run({
      R"({"id":1,"window":"main","fetch":"http://tessary.localhost/assets/app.css"})",
      R"({"id":2,"window":"main","fetch":"http://tessary.localhost/","method":"GET"})",
      R"({"id":3,"window":"main","fetch":"http://nothing.localhost/x","method":"POST","headers":{"x-a":"b"},"body_b64":"AAE="})",
      R"({"id":4,"window":"main","fetch":"http://tessary.localhost/","body_b64":"%%"})",
      R"({"id":5,"window":"nowhere","fetch":"http://tessary.localhost/"})",
  });
  // Parses a reply again, since `run` hands replies back as texts. It dereferences the result
  // without a check, so use it only for ids whose reply is JSON, as those stored by `run` are.
  auto reply = [&](int id) { return *json::parse(replies.at(id)); };
  const auto css = reply(1);
  EXPECT_EQ(css["status"], 200);
  // Headers are a list of pairs, not an object, so their order is part of the comparison.
  EXPECT_EQ(json::to_json(css["headers"]),
            R"([["Content-Type","text/css"],["Cache-Control","no-store"]])");
  // The expected bytes come from the source tree at run time, so editing the style sheet does not
  // break the test. Binary mode keeps the bytes as they are.
  std::ifstream file(test::source_dir() + "/frontend/assets/app.css", std::ios::binary);
  const std::string expected{std::istreambuf_iterator<char>(file), {}};
  const auto body = text::base64_decode(css["body_b64"].get<std::string>());
  ASSERT_TRUE(body);
  EXPECT_EQ(std::string(body->begin(), body->end()), expected);
  // A page comes with its policy.
  const auto page = reply(2);
  EXPECT_EQ(page["status"], 200);
  // An ASSERT, because the lines below index up to the third header and must not do so in a
  // shorter list.
  ASSERT_EQ(page["headers"].size(), 3u) << replies.at(2);
  EXPECT_EQ(page["headers"][0][1], "text/html");
  EXPECT_EQ(page["headers"][2][0], "Content-Security-Policy");
  // An address that nobody serves is still a completed fetch, with a status of its own. The two
  // cases below never become a fetch: "%%" is no base64, and the window named is not open. Those
  // come back as `err`.
  EXPECT_EQ(reply(3)["status"], 404);
  EXPECT_EQ(replies.at(4), R"({"err":"body_b64 is not base64"})");
  EXPECT_EQ(replies.at(5), R"({"err":"no open window nowhere"})");
}

TEST(IpcShell, DrivesTheRealBrowserThroughThePageSide) {
  // The browser is optional on a developer's machine. The test is skipped, not failed, when the
  // program is missing or may not be executed.
  if (::access("/usr/bin/chromium", X_OK) != 0) {
    GTEST_SKIP() << "/usr/bin/chromium is missing: run scripts/setup-deps";
  }
  TempDir dir;
  const std::string shot = dir.path + "/shot.png";
  const auto replies = run(
      {
          R"x({"id":1,"window":"main","eval":"new Promise(r => { const p = () => window.isTessaryShell && document.getElementById('app')?.dataset.ready === 'done' ? r(document.getElementById('app').textContent) : setTimeout(p, 20); p(); })"})x",
          R"({"id":2,"wait":true})",
          R"({"id":3,"window":"main","cmd":"host_os","args":{}})",
          R"({"id":4,"window":"main","cmd":"ipc_raw_body_probe","bytes_b64":"AAE="})",
          R"({"id":5,"window":"main","cmd":"host_os","headers":{"x-probe":"1"}})",
          R"({"id":6,"window":"main","cmd":"no_such_command"})",
          R"({"id":7,"window":"main","cmd":"host_os","origin":"https://elsewhere.example"})",
          R"({"id":8,"window":"main","eval":"missing.value"})",
          R"({"id":9,"window":"main","screenshot":")" + shot + "\"}",
          R"({"id":10,"window":"main","fetch":"http://tessary.localhost/assets/app.css"})",
      },
      {"ipc-shell", "--backend=chromium"});
  // The literal uses the delimiter `x` because the expected text contains `)"`, which would end a
  // plain raw string too early. The script of call 1 needs it for the same reason.
  EXPECT_EQ(replies.at(1), R"x({"ok":"Hello from Tessary (3 items)"})x");
  EXPECT_EQ(replies.at(3), R"({"ok":"windows"})");
  EXPECT_EQ(replies.at(4), R"({"ok":true})");
  EXPECT_EQ(replies.at(5), R"({"ok":"windows"})");
  EXPECT_EQ(replies.at(6), R"({"err":"Command no_such_command not allowed by ACL"})");
  // Other tests may name any origin for a call. With the browser the origin is that of the loaded
  // page, so a script that tries to set one is told so instead of being silently ignored.
  EXPECT_EQ(replies.at(7), R"({"err":"a real engine gives the calling origin itself"})");
  // The wording around the error belongs to the browser's JavaScript engine, so only the part that
  // names the cause is searched for.
  EXPECT_NE(replies.at(8).find("missing is not defined"), std::string::npos) << replies.at(8);
  EXPECT_EQ(replies.at(9), R"({"ok":{"height":832,"width":1280}})");
  // A lower bound only: it shows that an image with some content was written, without tying the
  // test to exact pixels or compression.
  EXPECT_GT(std::filesystem::file_size(shot), 2000u);
  EXPECT_NE(replies.at(10).find(R"("status":200)"), std::string::npos) << replies.at(10);
}

TEST(IpcShell, ListsTheLocalMcpServersToTheMainWindowOnly) {
  const auto replies = run({
      R"({"id":1,"window":"main","cmd":"local_mcp_list","args":{}})",
      R"({"id":2,"window":"menubar","cmd":"local_mcp_list","args":{}})",
  });
  EXPECT_EQ(replies.at(1), R"({"ok":[]})");
  // Only the presence of an error is checked for the other window, so the wording of the refusal
  // may change freely.
  EXPECT_NE(replies.at(2).find(R"("err")"), std::string::npos) << replies.at(2);
}

// The settings page's commands decode their arguments and answer signed out.
TEST(IpcShell, AnswersTheComputerUseSettingsCommands) {
  const auto replies = run({
      R"({"id":1,"window":"main","cmd":"computer_use_status","args":{"fresh":"yes"}})",
      R"({"id":2,"window":"main","cmd":"computer_use_agent_access","args":{"agentId":"a"}})",
      R"({"id":3,"window":"main","cmd":"computer_use_open_permission","args":{"kind":"Accessibility"}})",
      R"({"id":4,"window":"main","cmd":"computer_use_permission_request","args":{}})",
      R"({"id":5,"window":"main","cmd":"computer_use_app_icons","args":{"ids":["x"]}})",
      R"({"id":6,"window":"main","cmd":"computer_use_app_ask",)"
      R"("args":{"agentId":"a","id":"/x","path":"/x"}})",
      R"({"id":7,"window":"main","cmd":"computer_use_set_agent_app","args":{"agentId":"a","id":"/x"}})",
      R"({"id":8,"window":"main","cmd":"computer_use_status","args":{"fresh":null}})",
  });
  // `fresh` takes null, as call 8 shows, but not the text "yes". The error has to name the
  // argument, which the next check looks for.
  EXPECT_NE(replies.at(1).find(R"("err")"), std::string::npos) << replies.at(1);
  EXPECT_NE(replies.at(1).find("fresh"), std::string::npos) << replies.at(1);
  EXPECT_EQ(replies.at(2), R"({"err":"sign in to Tessary first"})");
  EXPECT_EQ(replies.at(3), R"({"err":"no such permission"})");
  EXPECT_EQ(replies.at(4), R"({"err":"this system has no permissions to grant"})");
  EXPECT_EQ(replies.at(5), R"({"err":"sign in to Tessary first"})");
  EXPECT_EQ(replies.at(6), R"({"err":"sign in to Tessary first"})");
  // The call leaves out `allowed`, and the error must name it. Decoding comes before the sign-in
  // check here; otherwise the answer would be the same as that of call 6.
  EXPECT_NE(replies.at(7).find("allowed"), std::string::npos) << replies.at(7);
  // Finding the text at position 0 makes this a test of the beginning. The fields after `anyApp`
  // are left open.
  EXPECT_EQ(replies.at(8).find(R"({"ok":{"acting":null,"allowed":[],"anyApp":false,)"), 0u)
      << replies.at(8);
}

// Without a signed-in person or a connected record, a relayed computer tool call is refused
// before anything runs.
TEST(IpcShell, ComputerCallsNeedTheConnectedOwner) {
  // Call 1 brings no record and an empty `_meta`; call 2 brings a record, but nobody is signed in.
  // Both refusals arrive as an ordinary tool result under `ok` with `isError` set, not as an
  // `err`, so the reader of the tool's output sees the sentence.
  const auto replies = run({
      R"({"id":1,"computer_call":{"name":"snapshot","arguments":{},"_meta":{}}})",
      R"({"id":2,"window":"main","computer_call":{"name":"nope"},)"
      R"("record":{"connectionId":"c","relayToken":"t","humanId":"h"}})",
  });
  EXPECT_EQ(replies.at(1),
            R"({"ok":{"content":[{"text":"This device could not confirm this request came )"
            R"(through Tessary, so nothing ran.","type":"text"}],"isError":true}})");
  // The tool "nope" is not a real one, yet the answer speaks of the owner. The check of who is
  // asking thus comes before the name of the tool is looked at.
  EXPECT_EQ(replies.at(2),
            R"({"ok":{"content":[{"text":"Computer use here belongs to someone who is not )"
            R"(signed in on this device right now, so nothing ran.","type":"text"}],)"
            R"("isError":true}})");
}

// The computer-use scene lines: the book as the policy file's reader reads it, identity
// tables for later calls, and what "tools/list" lists.
TEST(IpcShell, ComputerSceneLines) {
  const auto replies = run({
      R"({"id":1,"computer_book":{"people":{"p":{"enabled":true,"agents":{}}}}})",
      R"({"id":2,"computer_book":{"people":7}})",
      R"({"id":3,"computer_identities":{"processes":{"41":"C:\\a.exe"},"files":{"C:\\a.exe":"1:2:3"}}})",
      R"({"id":4,"computer_identities":{"processes":{"x":"C:\\a.exe"}}})",
      R"({"id":5,"computer_identities":null})",
      R"({"id":6,"computer_tools":null})",
  });
  EXPECT_EQ(replies.at(1), R"({"ok":null})");
  EXPECT_TRUE(replies.at(2).starts_with(R"({"err":")")) << replies.at(2);
  EXPECT_EQ(replies.at(3), R"({"ok":null})");
  EXPECT_TRUE(replies.at(4).starts_with(R"({"err":"computer_identities is )")) << replies.at(4);
  EXPECT_EQ(replies.at(5), R"({"ok":null})");
  const auto tools = json::parse(replies.at(6));
  ASSERT_TRUE(tools.has_value());
  // An exact count, so adding or removing a tool means changing this number. The ASSERT also
  // guards the access to the first entry below.
  ASSERT_EQ(tools->at("ok").at("tools").size(), 23u);
  EXPECT_EQ(tools->at("ok").at("tools").at(0).at("name"), "list_apps");
}

// The fake helper sits beside ipc-shell, where the program looks for its helper.
TEST(IpcShell, RunsHelperCommandsOnTheHelperHomeAndAnswersTheirOutcomes) {
  // The plan tells the fake helper what to print for which arguments, and `variables` names the
  // environment variables it records for each run. The list-apps rule also answers a call with
  // `--session=s1` before and `--x` after its argument, as reply 1 shows.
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
  // The four environment variables of the plan split into two groups: those set here must be
  // filtered by the program before it starts the helper, and `AGENT_DESKTOP_HOME` is one the
  // program sets itself.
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
  // The helper left with exit code 3, and its output has a space before and a line break after the
  // JSON. The outcome is still a success, because the printed object decides and not the exit
  // code.
  EXPECT_EQ(replies.at(1), R"({"ok":{"data":{"apps":[1]}}})");
  // Missing and odd parts are filled in: no `message` gives an empty text, a missing delivery
  // gives "unknown", `kind` is lifted out of the details, and the details themselves are passed on
  // as one JSON text.
  EXPECT_EQ(replies.at(2),
            R"({"ok":{"helperError":{"afterActionDelivery":"unknown","code":"X","delivery":)"
            R"("unknown","details":"{\"after_action\":1,\"kind\":\"k\"}","kind":"k",)"
            R"("message":"","retry":"safe","suggestion":"s"}}})");
  // The output has a log line before the object, and it must be JSON as a whole. The helper did
  // run, as the recorded runs below confirm; only its answer could not be read.
  EXPECT_EQ(replies.at(3), R"({"ok":{"notRun":"unreadable"}})");
  EXPECT_EQ(replies.at(4),
            R"({"ok":{"helperError":{"code":"FAKE_NO_RULE","delivery":"unknown","message":)"
            R"("no rule of the plan matches","retry":"unknown"}}})");
  EXPECT_EQ(replies.at(5), R"({"err":"agent_desktop args are texts"})");
  EXPECT_EQ(replies.at(6), R"({"ok":{"saved":true,"stopped":true}})");

  // Each helper run is filed under its last argument, which differs between the four: "--x",
  // "boom", "noise" and "other". Two runs ending in the same argument would fall together and
  // lower the count.
  std::map<std::string, json::Value> runs;
  for (const auto& entry : plan.runs()) runs[entry["argv"].back().get<std::string>()] = entry;
  // Four, not five: the call whose arguments were `[1]` was refused before any helper started, and
  // the stop command starts none either.
  ASSERT_EQ(runs.size(), 4u) << plan.runs().size();
  EXPECT_EQ(runs["--x"]["argv"], json::Value::array({"--session=s1", "list-apps", "--x"}));
  // The call asked for the session "bad.id", but the argument list has no `--session` at all. An
  // unacceptable session name is dropped, and the command runs without it.
  EXPECT_EQ(runs["noise"]["argv"], json::Value::array({"noise"}));
  const json::Value& variables = runs["--x"]["variables"];
  // Variables that begin with `AGENT_DESKTOP_` are not inherited by the helper, so a setting in
  // the user's own environment cannot steer it. The match respects case, which is why the
  // lower-case name comes through.
  EXPECT_TRUE(variables["AGENT_DESKTOP_X"].is_null());
  EXPECT_TRUE(variables["AGENT_DESKTOP_SESSION"].is_null());
  EXPECT_EQ(variables["agent_desktop_lower"], "kept");
  // The home handed to the helper and its working folder are the same directory, so relative paths
  // it writes stay within it.
  EXPECT_EQ(variables["AGENT_DESKTOP_HOME"], runs["--x"]["cwd"]);
  EXPECT_TRUE(runs["--x"]["cwd"].get<std::string>().ends_with("/computer-use"));
}

TEST(IpcShell, RunsToolCommandsInsideTheCursorSessionWithTheLabel) {
  // The second rule has no `args` and so answers whatever the first one does not. Only `session
  // start` needs an answer of its own, since the program takes the session name "S1" for later
  // commands from it.
  test::FakeHelperPlan plan(json::parse(R"({"rules": [
      {"args": ["session", "start"],
       "stdout": "{\"ok\":true,\"data\":{\"session_id\":\"S1\",\"trace\":\"off\"}}"},
      {"stdout": "{\"ok\":true,\"data\":1}"}
    ]})")
                                .value());
  // The helper runs are compared as one ordered list below, so each step waits for the one before
  // it. Without the waits, the order of the recorded runs would depend on timing.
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
  // A wrong type in the label is refused before the helper is started, so call 10 adds nothing to
  // the list of runs.
  EXPECT_EQ(replies.at(10), R"({"err":"agent_desktop label texts are strings"})");
  // The exit step's end of the session may follow, not waited for.
  std::vector<json::Value> argvs;
  for (const auto& entry : plan.runs()) argvs.push_back(entry["argv"]);
  // Keeps the first seven runs and drops a late one that ends the session. The size check matters:
  // `resize` on a shorter list would pad it with null entries and make the failure harder to read.
  if (argvs.size() > 7) argvs.resize(7);
  // The session starts only with the first command that needs the cursor: list-apps runs bare
  // although it asked for the overlay, while snapshot first starts the session and shows the
  // label. The double space in "Save  the file" shrinks to one, an empty label falls back to
  // "Tessary", and a call without `overlay` runs outside the session.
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
  // Two paths were given, the file and its folder, but one entry comes back: a folder is not
  // accepted as a picked file.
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
  // The reply is a fresh text of 32 characters that differs from run to run, so only its type and
  // length can be checked. Another test uses it as the nonce of a file drop.
  const auto drop_token = json::parse(replies.at(10));
  ASSERT_TRUE(drop_token && (*drop_token)["ok"].is_string()) << replies.at(10);
  EXPECT_EQ((*drop_token)["ok"].get<std::string>().size(), 32u);

  // The second search begins at the first hit, so the two dialogs must have been shown in the
  // order of the calls. If the first is missing, the search from `npos` finds nothing either.
  const auto shown_multiple = out.find(R"({"dialog":"files","multiple":true})");
  EXPECT_NE(shown_multiple, std::string::npos) << out;
  EXPECT_NE(out.find(R"({"dialog":"files","multiple":false})", shown_multiple), std::string::npos)
      << out;
  EXPECT_NE(out.find(R"({"log":{"level":"WARN","target":"app_lib::computer::look",)"
                     R"("message":"computer: accessibility trusted=true"}})"),
            std::string::npos)
      << out;
}

TEST(IpcShell, UsesTheDesktopsServicesWhenAskedTo) {
  // The bus is private to this test, and the program is given its address as both the session and
  // the system bus. The services of the real desktop are neither needed nor touched.
  test::PrivateBus bus;
  if (!bus.available()) GTEST_SKIP() << "dbus-daemon is not installed";
  TempDir dir;
  const std::string file = dir.path + "/notes.txt";
  std::ofstream(file) << "hello";
  test::FakeDesktopServices fake(bus.address(),
                                 R"({"services":["portal","watcher","notifications","login1"],)"
                                 R"("portal":{"response":0,"uris":["file://)" +
                                     file + R"("]}})");
  // The fake services must be on the bus before the program starts, since it looks for them there
  // from the beginning.
  ASSERT_TRUE(fake.ready());
  const std::string home = dir.path + "/home";
  // Kept running rather than started through `run`, because the test has to look at what the fake
  // services received while the program is still up.
  test::RunningProcess process(IPC_SHELL, {"ipc-shell", "--desktop-services"},
                               {{"HOME", home},
                                {"XDG_DATA_HOME", home + "/data"},
                                {"XDG_CACHE_HOME", home + "/cache"},
                                {"XDG_CONFIG_HOME", home + "/config"},
                                {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                {"DBUS_SYSTEM_BUS_ADDRESS", bus.address()},
                                {"DISPLAY", ""},
                                {"WAYLAND_DISPLAY", ""}});
  ASSERT_TRUE(process.write_input(
      R"({"id":1,"window":"main","cmd":"uploads_pick_files","args":{"args":{"multiple":true}}})"
      "\n"
      R"({"id":2,"window":"main","cmd":"desktop_set_locale","args":{"locale":"tr"}})"
      "\n"));
  auto picked = reply_of(process, 1);
  ASSERT_TRUE(picked.has_value()) << process.output_so_far();
  ASSERT_EQ((*picked)["ok"].size(), 1u) << json::to_json(*picked);
  EXPECT_EQ((*picked)["ok"][0]["name"], "notes.txt");
  // Headless windows have no X11 id, so the dialog has no parent window.
  const std::string open = fake.wait_for(R"("call": "OpenFile")").value_or("");
  // The fake records its calls with a space after each colon and comma, unlike the compact JSON of
  // ipc-shell, so the searched text has to have those spaces. The first empty text is the parent
  // window.
  EXPECT_NE(open.find(R"({"args": ["", "", {)"), std::string::npos) << open;
  // The tray's menu as the host reads it, in the language the page chose last; the program
  // stays up until the host has read it.
  EXPECT_TRUE(fake.wait_for(R"("label": "Tessary\u2019i A\u00e7")").has_value());
  // Closing the input lets the program come to its end. Done any earlier, the tray menu might go
  // away before the host had read it in the new language.
  process.close_input();
  const auto result = process.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // A printed dialog line is what the scripted dialogs leave behind, as other tests show. Its
  // absence here means that the file came through the desktop's portal.
  EXPECT_EQ(result.out.find(R"({"dialog":"files")"), std::string::npos)
      << result.out;  // not the stand-in
}

// The test is a conversation: the nonce from the first reply goes into the drop messages, and the
// token from the drop goes into the upload commands. Each round needs the reply of the one before,
// so the process must stay open between writes.
TEST(IpcShell, DroppedFilesBecomeTokensThatTheUploadRowsRead) {
  TempDir dir;
  const std::string file = dir.path + "/hello.txt";
  std::ofstream(file) << "hello";
  const std::string home = dir.path + "/home";
  test::RunningProcess process(IPC_SHELL, {"ipc-shell"},
                               {{"HOME", home},
                                {"XDG_DATA_HOME", home + "/data"},
                                {"XDG_CACHE_HOME", home + "/cache"},
                                {"XDG_CONFIG_HOME", home + "/config"}});
  // The front end learns the drop token from the sign-out hand-over's reply.
  ASSERT_TRUE(process.write_input(R"({"id":1,"window":"main","cmd":"uploads_cancel_all"})"
                                  "\n"));
  auto first = reply_of(process, 1);
  ASSERT_TRUE(first && (*first)["ok"].is_string());
  const std::string nonce = (*first)["ok"].get<std::string>();
  // The drop message as the page would post it. Its nonce ties it to this session; the second drop
  // below carries "stale" instead and must not yield any files.
  const std::string drop = R"({"tessaryDrop":"d1","nonce":")" + nonce + R"("})";
  ASSERT_TRUE(process.write_input(
      R"({"id":2,"window":"main","cmd":"uploads_take_drop","args":{"id":"d1"}})"
      "\n"
      R"({"id":3,"window":"main","web_message":{"json":)" +
      drop + R"(,"files":[")" + file + R"(",null,")" + dir.path + R"("]}})" +
      "\n"
      R"({"id":4,"window":"main","cmd":"uploads_take_drop","args":{"id":"d2"}})"
      "\n"
      R"({"id":5,"window":"main","web_message":{"json":{"tessaryDrop":"d2","nonce":"stale"},)"
      R"("files":[")" +
      file + R"("]}})" +
      "\n"
      R"({"id":6,"window":"main","cmd":"uploads_claim_drop","args":{"nonce":")" +
      nonce +
      R"(","files":[{"name":"hello.txt","size":5,"lastModified":0}]}})"
      "\n"));
  auto taken = reply_of(process, 2);
  ASSERT_TRUE(taken);
  // A reference into `taken`, not a copy, so `taken` has to stay alive and unchanged while `list`
  // is in use.
  json::Value& list = (*taken)["ok"];
  // One entry per dropped item, in the same order. Items that cannot be uploaded stay in the list
  // as null, so positions still match those of the page's own list.
  ASSERT_TRUE(list.is_array() && list.size() == 3) << json::to_json(*taken);
  EXPECT_EQ(list[0]["name"], "hello.txt");
  EXPECT_EQ(list[0]["size"], 5);
  EXPECT_TRUE(list[1].is_null());
  EXPECT_TRUE(list[2].is_null());  // a folder
  // A missing reply turns into the text "null", which matches none of the expected texts, so the
  // lambda needs no check of its own.
  auto text_of = [&](int id) { return json::to_json(reply_of(process, id).value_or(nullptr)); };
  EXPECT_EQ(text_of(3), R"({"ok":null})");
  EXPECT_EQ(text_of(4), R"({"ok":[]})");
  EXPECT_EQ(text_of(6), R"({"ok":[null]})");

  // The page never gets a path. The token stands for the dropped file in the commands below, both
  // on its own and as the `source` of a hash or an upload.
  const std::string token = list[0]["token"].get<std::string>();
  const std::string token_source = R"({"token":")" + token + R"("})";
  // Calls 7 and 8 use the token properly; the others each miss one thing. Call 9 hashes a
  // page-held source without a `jobId`, call 10 claims 2 parts of 5 bytes for a file of 5 bytes,
  // which needs only one, and call 11 has no `target`.
  ASSERT_TRUE(process.write_input(
      R"({"id":7,"window":"main","cmd":"uploads_read_small","args":{"token":")" + token +
      R"("}})"
      "\n"
      R"({"id":8,"window":"main","cmd":"uploads_hash","args":{"args":{"source":)" +
      token_source + R"(},"channel":"__CHANNEL__:8"}})" +
      "\n"
      R"({"id":9,"window":"main","cmd":"uploads_hash","args":{"args":{"source":)"
      R"({"webview":"w","size":3}},"channel":"__CHANNEL__:9"}})"
      "\n"
      R"({"id":10,"window":"main","cmd":"uploads_send_parts","args":{"args":{"jobId":"p",)"
      R"("source":)" +
      token_source +
      R"(,"target":{"kind":"chat","attachmentId":"a"},"partBytes":5,"partCount":2},)"
      R"("channel":"__CHANNEL__:10"}})"
      "\n"
      R"({"id":11,"window":"main","cmd":"uploads_send_parts","args":{"args":{"jobId":"q",)"
      R"("source":)" +
      token_source + R"(,"partBytes":5,"partCount":1},"channel":"__CHANNEL__:11"}})" + "\n"));
  const auto result = process.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::map<int, std::string> replies;
  std::istringstream lines(result.out);
  // The same reading as in `run`, needed again because this test holds the process itself. It goes
  // over the whole output, so replies from the earlier rounds are in the map as well.
  for (std::string line; std::getline(lines, line);) {
    auto value = json::parse(line);
    if (!value || !value->contains("id")) continue;
    const int id = (*value)["id"].get<int>();
    value->erase("id");
    replies[id] = json::to_json(*value);
  }
  // Raw bytes come back under a key of their own, apart from JSON answers. The value is the base64
  // of "hello", the content of the dropped file.
  EXPECT_EQ(replies[7], R"({"ok_bytes_b64":"aGVsbG8="})");
  // The SHA-256 of the five bytes "hello", so the hash covers the file's content and nothing else,
  // neither its name nor its token.
  EXPECT_EQ(
      replies[8],
      R"({"ok":{"sha256":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"}})");
  EXPECT_EQ(replies[9],
            R"({"err":{"kind":"invalid_argument","message":"a webview hash needs a jobId"}})");
  EXPECT_EQ(replies[10],
            R"({"err":{"kind":"invalid_argument","message":"the parts do not cover the file"}})");
  EXPECT_TRUE(
      replies[11].starts_with(R"({"err":"invalid args `args` for command `uploads_send_parts`)"))
      << replies[11];
}

TEST(IpcShell, SavesTextWhereAQueuedSaveDialogAnswers) {
  TempDir dir;
  const std::string file = dir.path + "/saved.txt";
  std::string out;
  // The two accepted answers queue up in order: the first save takes the path, the second takes
  // the null, which stands for a cancelled dialog. The wait between the saves keeps them from
  // swapping answers.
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
  // A cancelled dialog is not an error: the answer is a plain false, and the contents "other" are
  // written nowhere.
  EXPECT_EQ(replies.at(6), R"({"ok":false})");
  std::ifstream in(file);
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Shows both that the first text was written in full and that the cancelled second save did not
  // touch the file.
  EXPECT_EQ(saved, "hello");
  // The suggested name contains quotes, which must come out escaped for the printed line to stay
  // valid JSON. The second search starts here, so the order of the dialogs is checked too.
  const auto first = out.find(R"({"dialog":"save","suggestedName":"notes \"1\".txt"})");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(R"({"dialog":"save","suggestedName":"b.txt"})", first), std::string::npos)
      << out;
}

// The guarded views as the program registers and serves them, and a PDF saved from a hidden
// print window that goes away afterwards.
TEST(IpcShell, ServesRegisteredViewsAndSavesArtifactPdfsThroughAPrintWindow) {
  TempDir dir;
  const std::string pdf = dir.path + "/out.pdf";
  const std::string id = "0123456789abcdef0123456789abcdef";
  std::string out;
  const auto replies = run(
      {
          R"({"id":1,"window":"main","cmd":"email_view_register","args":{"id":")" + id +
              R"(","html":"<link rel=stylesheet href=x><p>mail</p>","remoteImages":false}})",
          R"({"id":2,"window":"main","fetch":"http://tessary-artifact.localhost/email/)" + id +
              R"("})",
          R"({"id":3,"window":"main","cmd":"mcp_app_register","args":{"id":"x","html":"","csp":""}})",
          R"({"id":4,"window":"main","cmd":"artifact_strip_hint_links","args":{"html":"a<embed src=x>b"}})",
          R"({"id":5,"dialog":"save","answer":")" + pdf + R"("})",
          R"({"id":6,"window":"main","cmd":"artifact_save_pdf","args":{"html":"<p>hi</p>",)"
          R"("suggestedName":"report","title":"Report","page":{"widthPt":842,"heightPt":595}}})",
          R"({"id":7,"window":"main","cmd":"artifact_save_pdf","args":{"html":"<p>hi</p>",)"
          R"("suggestedName":"x","title":"x","page":{"widthPt":842}}})",
      },
      {"ipc-shell"}, {}, &out);
  const auto mail = *json::parse(replies.at(2));
  EXPECT_EQ(mail["status"], 200) << replies.at(2);
  const auto body = text::base64_decode(mail["body_b64"].get<std::string>());
  ASSERT_TRUE(body);
  // The registered text began with a `link` to a style sheet. It is gone from what is served,
  // while the paragraph is unchanged.
  EXPECT_EQ(std::string(body->begin(), body->end()), "<p>mail</p>");
  EXPECT_EQ(replies.at(3), R"({"err":"id must be 32 lowercase hex characters"})");
  EXPECT_EQ(replies.at(4), R"({"ok":"ab"})");
  EXPECT_EQ(replies.at(6), R"({"ok":true})");
  // The page size of call 7 lacks `heightPt`, so the call fails while its arguments are decoded.
  // It needs no dialog answer, and none is queued for it.
  EXPECT_NE(replies.at(7).find("err"), std::string::npos) << replies.at(7);
  EXPECT_NE(
      out.find(
          R"({"dialog":"save","suggestedName":"report.pdf","filters":[{"name":"PDF","extensions":["pdf"]}]})"),
      std::string::npos)
      << out;
  const auto created = out.find(R"({"window_created":"artifact-print-)");
  ASSERT_NE(created, std::string::npos) << out;
  // Cuts out just the one line that announces the print window. Searching all of `out` for
  // `"visible":false` could match the line of some other window.
  const std::string line = out.substr(created, out.find('\n', created) - created);
  EXPECT_NE(line.find(R"("url":"http://tessary-artifact.localhost/artifact/)"), std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("visible":false)"), std::string::npos) << line;
  // The search starts at the creation, so the window must go away after it was made, not merely be
  // mentioned somewhere.
  EXPECT_NE(out.find(R"({"window_destroyed":"artifact-print-)", created), std::string::npos) << out;
  // PDF files begin with these five characters, so this tells a real PDF from an empty file or a
  // page of HTML without depending on the rest of its content.
  std::ifstream in(pdf, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}).starts_with("%PDF-"));
}

TEST(IpcShell, HandsOpenInCopiesToTheRecordingOpener) {
  TempDir dir;
  // Both runs share this cache folder. The copy made by the first program has to exist for the
  // second one to open it, and `run` does not remove a folder that the test itself named.
  const std::map<std::string, std::string> env = {{"XDG_CACHE_HOME", dir.path + "/cache"}};
  // "x.pdf" as base64.
  const auto made = run({R"({"id":1,"window":"main","cmd":"cache_file_for_open",)"
                         R"("bytes_b64":"eC5wZGY=","headers":{"x-tessary-upload":)"
                         R"("{\"artifactId\":\"a1\",\"version\":\"v1\",\"name\":\"x.pdf\"}"}})"},
                        {"ipc-shell"}, env);
  auto answer = json::parse(made.at(1));
  ASSERT_TRUE(answer && answer->contains("ok")) << made.at(1);
  const std::string path = (*answer)["ok"].get<std::string>();
  // The copy's place is built from the three header values: artifact id, version and name. The
  // name stays last, so the opening program sees the file under its real name.
  ASSERT_TRUE(path.ends_with("/open-in/a1/v1/x.pdf")) << path;

  // The path goes into JSON scripts and into searched JSON output. Writing it as a JSON text once,
  // with quotes and escapes, makes both sides use the same form.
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
  // The output must name the action as well as the path, since revealing a file and opening it are
  // different requests for the same copy.
  EXPECT_NE(out.find(R"({"opener":"reveal","path":)" + quoted + "}"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"opener":"open","path":)" + quoted + "}"), std::string::npos) << out;
}

TEST(IpcShell, OpensLinksWithTheOpenerProgramItIsGiven) {
  TempDir dir;
  const std::string opened = dir.path + "/opened";
  const std::string program = dir.path + "/opener";
  const std::string failing = dir.path + "/failing";
  // This opener appends its first argument and a line break to a file. Appending, not overwriting,
  // means that a second start would show up in the comparison below.
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened << "'\n";
  std::ofstream(failing) << "#!/bin/sh\nexit 3\n";
  // Files made by a stream are not executable, and the program could not start the scripts without
  // this step.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::filesystem::permissions(failing, std::filesystem::perms::owner_all);

  const std::string link = "https://example.com/a b?q=1#f";
  std::string out;
  const auto replies =
      run({R"({"id":1,"window":"main","cmd":"open_external","args":{"url":")" + link + R"("}})"},
          {"ipc-shell", "--opener=" + program}, {}, &out);
  EXPECT_EQ(replies.at(1), R"({"ok":null})");
  std::ifstream in(opened);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The link has a space, a question mark and a hash, yet arrives as one unchanged argument.
  // Passed through a shell or split at spaces, it would come out shortened.
  EXPECT_EQ(got, link + "\n");
  // With an opener program given, the recording opener must stay out of it; otherwise the link
  // would be handled twice.
  EXPECT_EQ(out.find(R"({"opener":"url")"), std::string::npos) << out;

  const auto refused = run(
      {R"({"id":1,"window":"main","cmd":"open_external","args":{"url":"https://example.com/"}})"},
      {"ipc-shell", "--opener=" + failing});
  // The opener's exit status reaches the page's reply, with the program's name, so a link that did
  // not open is not reported as a success.
  EXPECT_NE(refused.at(1).find(failing + " exited with status 3"), std::string::npos)
      << refused.at(1);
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
  // An empty body and the four bytes "%PDF", which is a PDF's beginning with nothing behind it,
  // get the same sentence. The reply does not say what went wrong inside the child.
  EXPECT_EQ(replies.at(2), R"({"err":"that document could not be read, so nothing was sent"})");
  EXPECT_EQ(replies.at(3), R"({"err":"that document could not be read, so nothing was sent"})");
  // A body sent as JSON arguments is refused before any extraction, with a different message from
  // that of an unreadable document.
  EXPECT_TRUE(replies.at(4).starts_with(R"({"err":"invalid argument: upload body: )"))
      << replies.at(4);
}

TEST(IpcShell, PlaysTheTrayTheSourceWindowAndTheOverlay) {
  std::string out;
  // The driver lines act as the desktop: they place a 1920 by 1080 monitor with a work area 1032
  // high, move the pointer and click the tray. The waits after commands matter, because the driver
  // line that follows looks at the state the command has left.
  const auto replies = run(
      {
          R"({"id":1,"driver":"monitors","monitors":[{"x":0,"y":0,"width":1920,"height":1080,)"
          R"("scale":1,"work":[0,0,1920,1032]}],"primary":0,"window_monitor":{"main":0}})",
          R"({"id":2,"driver":"pointer","x":1900,"y":1060})",
          R"({"id":3,"driver":"tray_click","button":"right","state":"down"})",
          R"({"id":4,"driver":"window_state","window":"menubar"})",
          R"({"id":5,"driver":"tray_click","button":"right","state":"up"})",
          R"({"id":6,"driver":"window_state","window":"menubar"})",
          R"({"id":7,"window":"main","cmd":"desktop_set_locale","args":{"locale":"tr"}})",
          R"({"id":8,"window":"main","cmd":"desktop_set_locale","args":{"locale":"tr-TR"}})",
          R"({"id":9,"driver":"menus"})",
          R"({"id":10,"window":"main","cmd":"open_source_window","args":{"title":"Kaynak"}})",
          R"({"id":11,"wait":true})",
          R"({"id":12,"driver":"window_state","window":"source"})",
          R"({"id":13,"window":"main","cmd":"window_maximize_button_rect",)"
          R"("args":{"rect":[0,0,46,32]}})",
          R"({"id":14,"wait":true})",
          R"({"id":15,"driver":"overlay","window":"main","message":"hittest"})",
          R"({"id":16,"driver":"overlay","window":"main","message":"mouse_move"})",
          R"({"id":17,"window":"main","cmd":"close_source_window"})",
          R"({"id":18,"wait":true})",
          R"({"id":19,"driver":"window_state","window":"nowhere"})",
      },
      {"ipc-shell"}, {}, &out);
  // Taken between the press and the release of the button. The window appears on the release, so
  // here it must still be hidden; call 6 sees it shown.
  EXPECT_TRUE(replies.at(4).find(R"("visible":false)") != std::string::npos) << replies.at(4);
  EXPECT_TRUE(replies.at(6).find(R"("visible":true)") != std::string::npos) << replies.at(6);
  // The pointer was near the lower right corner at (1900, 1060), below the work area. The window's
  // corner lies up and to the left of it, inside the work area. With a scale of 1, logical and
  // physical units are equal.
  EXPECT_TRUE(replies.at(6).find(R"("position":{"unit":"logical","x":1552.0,"y":552.0})") !=
              std::string::npos)
      << replies.at(6);
  EXPECT_EQ(replies.at(7), R"({"ok":null})");
  // Only the bare language code is accepted, not one with a region. The refused call changes
  // nothing, so the menus below are still in the Turkish set by call 7.
  EXPECT_EQ(replies.at(8), R"({"err":"Unsupported UI locale"})");
  EXPECT_TRUE(replies.at(9).find(R"({"enabled":true,"id":"open","label":"Tessary’i Aç"})") !=
              std::string::npos)
      << replies.at(9);
  EXPECT_TRUE(replies.at(9).find(R"({"kind":"select_all","label":"Tümünü Seç"})") !=
              std::string::npos)
      << replies.at(9);
  EXPECT_EQ(replies.at(10), R"({"ok":null})");
  EXPECT_TRUE(replies.at(12).find(R"("position":{"unit":"physical","x":500.0,"y":51.0})") !=
              std::string::npos)
      << replies.at(12);
  EXPECT_TRUE(replies.at(12).find(R"("title":"Kaynak")") != std::string::npos) << replies.at(12);
  // The answer depends on the rectangle given in call 13, which is why a wait stands between the
  // two. The mouse move after it produces the "enter" event that is looked for below.
  EXPECT_EQ(replies.at(15), R"({"ok":9})");
  EXPECT_TRUE(
      out.find(R"({"event":"tessary://maximize-pointer","target":"main","payload":"enter"})") !=
      std::string::npos)
      << out;
  // Closing the window is also announced as an event, so pages can learn of it without having
  // asked for the closing themselves.
  EXPECT_TRUE(out.find(R"("event":"tessary://source-window-closed")") != std::string::npos) << out;
  EXPECT_EQ(replies.at(19), R"({"err":"no such window"})");
}

}  // namespace
}  // namespace tessary
