// The hang watchdog in real time: the whole program on the headless backend with its main loop
// blocked for seven seconds through ipc-shell.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/json/reader.hpp"
#include "support/read_file.hpp"
#include "support/subprocess.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIdentifier = "app.tessary.client";

// The marker of process `pid` once `want` holds for it, or none after 20 s.
template <typename Want>
std::optional<json::Value> marker_when(const fs::path& path, int pid, Want want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto text = test::read_file(path)) {
      auto value = json::parse(*text);
      if (value && value->is_object() && value->value("pid", 0) == pid && want(*value)) {
        return std::move(*value);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

TEST(LivenessSmoke, ABlockedMainLoopIsAHangInTheLogAndTheMarker) {
  const fs::path home =
      fs::temp_directory_path() / ("tessary-liveness-" + std::to_string(::getpid()));
  fs::remove_all(home);
  const fs::path marker = home / "data" / kIdentifier / "run-marker.json";
  const fs::path log = home / "cache" / kIdentifier / "logs" / "tessary.log";
  test::RunningProcess process(IPC_SHELL, {"ipc-shell"},
                               {{"HOME", home.string()},
                                {"XDG_DATA_HOME", (home / "data").string()},
                                {"XDG_CACHE_HOME", (home / "cache").string()},
                                {"XDG_CONFIG_HOME", (home / "config").string()}});
  ASSERT_TRUE(marker_when(marker, process.pid(), [](const json::Value&) { return true; }));
  ASSERT_TRUE(process.write_input(R"({"id":1,"driver":"block_main","ms":7000})"
                                  "\n"));
  auto hung = marker_when(marker, process.pid(),
                          [](const json::Value& m) { return !m["hung_since"].is_null(); });
  ASSERT_TRUE(hung) << "no hang in the marker";
  EXPECT_TRUE((*hung)["hung_seen_at"].is_number_unsigned());
  EXPECT_TRUE(marker_when(marker, process.pid(), [](const json::Value& m) {
    return m["hung_since"].is_null();
  })) << "the marker still says hung";
  const auto result = process.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find(R"({"id":1,"ok":null})"), std::string::npos) << result.out;
  const std::string text = test::read_file(log).value_or("");
  EXPECT_NE(text.find("][app_lib::webview_health][WARN] webview health: app_hang area=hang "
                      "remote_session="),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("][app_lib::webview_health][WARN] webview health: app_hang_recovered "
                      "area=hang hang_duration=0-10s\n"),
            std::string::npos)
      << text;
  fs::remove_all(home);
}

// A lost browser restarts the program (ipc-shell says so and ends in place of a relaunch), and a
// second loss within ten minutes of that restart puts up the fatal message instead.
TEST(LivenessSmoke, ALostBrowserRestartsOnceInTenMinutes) {
  const fs::path home =
      fs::temp_directory_path() / ("tessary-restart-" + std::to_string(::getpid()));
  fs::remove_all(home);
  const std::map<std::string, std::string> env = {{"HOME", home.string()},
                                                  {"XDG_DATA_HOME", (home / "data").string()},
                                                  {"XDG_CACHE_HOME", (home / "cache").string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()}};
  const std::string lost =
      R"({"id":1,"window":"main","event":"process_failed","kind":0,"reason":0,"exit_code":0})"
      "\n";
  const auto first = test::run_process(IPC_SHELL, {"ipc-shell"}, lost, env);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("{\"restart\":true}\n"), std::string::npos) << first.out;
  const auto marker = test::read_file(home / "cache" / kIdentifier / "webview-restart.marker");
  ASSERT_TRUE(marker);
  EXPECT_FALSE(marker->empty());
  EXPECT_EQ(marker->find_first_not_of("0123456789"), std::string::npos) << *marker;

  // The fatal message goes up through the main loop: the input stays open until it has.
  constexpr std::string_view kFatal = R"({"dialog":"message-1","kind":"error","title":"Tessary")";
  test::RunningProcess again(IPC_SHELL, {"ipc-shell"}, env);
  ASSERT_TRUE(again.write_input(lost));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (again.output_so_far().find(kFatal) == std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto second = again.wait();
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out.find("{\"restart\":true}"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find(kFatal), std::string::npos) << second.out;
  fs::remove_all(home);
}

std::map<std::string, std::string> home_env(const fs::path& home) {
  return {{"HOME", home.string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_CACHE_HOME", (home / "cache").string()},
          {"XDG_CONFIG_HOME", (home / "config").string()}};
}

// True once process `pid` has ended (a zombie waiting for its parent counts).
bool process_ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return true;
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Until `done` holds or 60 s have passed; whether it held.
template <typename Done>
bool within_a_minute(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The restart flushed every stream, stdin's too, whose lock the input reader held while it
// waited for the next line: the process hung instead of ending.
TEST(LivenessSmoke, ARestartEndsTheRunWhileItsInputStaysOpen) {
  const fs::path home =
      fs::temp_directory_path() / ("tessary-restart-open-" + std::to_string(::getpid()));
  fs::remove_all(home);
  test::RunningProcess run(IPC_SHELL, {"ipc-shell"}, home_env(home));
  ASSERT_TRUE(run.write_input(
      R"({"id":1,"window":"main","event":"process_failed","kind":0,"reason":0,"exit_code":0})"
      "\n"));
  EXPECT_TRUE(within_a_minute([&] { return process_ended(run.pid()); })) << run.output_so_far();
  const auto result = run.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("{\"restart\":true}\n"), std::string::npos) << result.out;
  fs::remove_all(home);
}

// A line with a "dialog" member went to the dialog-answer queue even when it was a driver line,
// and was answered "unknown dialog kind".
TEST(LivenessSmoke, TheCloseDialogDriverLineClosesTheOpenMessageBox) {
  const fs::path home =
      fs::temp_directory_path() / ("tessary-close-dialog-" + std::to_string(::getpid()));
  fs::remove_all(home);
  // A restart a moment ago: the next lost browser puts up the fatal message.
  fs::create_directories(home / "cache" / kIdentifier);
  std::ofstream(home / "cache" / kIdentifier / "webview-restart.marker")
      << std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count();
  test::RunningProcess run(IPC_SHELL, {"ipc-shell"}, home_env(home));
  ASSERT_TRUE(run.write_input(
      R"({"id":1,"window":"main","event":"process_failed","kind":0,"reason":0,"exit_code":0})"
      "\n"));
  ASSERT_TRUE(within_a_minute([&] {
    return run.output_so_far().find(R"({"dialog":"message-1")") != std::string::npos;
  })) << run.output_so_far();
  ASSERT_TRUE(run.write_input(R"({"id":2,"driver":"close_dialog","dialog":"message-1"})"
                              "\n"
                              R"({"id":3,"driver":"close_dialog","dialog":"message-1"})"
                              "\n"));
  EXPECT_TRUE(within_a_minute(
      [&] { return run.output_so_far().find(R"({"id":3,)") != std::string::npos; }));
  const auto result = run.wait();
  EXPECT_NE(result.out.find(R"({"id":2,"ok":null})"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(R"({"id":3,"err":"no open dialog"})"), std::string::npos) << result.out;
  fs::remove_all(home);
}

}  // namespace
}  // namespace tessary
