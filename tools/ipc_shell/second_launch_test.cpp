// A second launch of the whole program while a copy runs: two real processes on the headless
// backend.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "base/text/utf8.hpp"
#include "support/subprocess.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// The first process stays up while three later ones run to their end one after another, and its
// collected output is then checked for what each of them caused. All share `env`, so they look for
// the running copy under the same directories.
TEST(SecondLaunchSmoke, ALaterLaunchHandsItsDeepLinkToTheRunningCopyAndEnds) {
  const fs::path home =
      fs::temp_directory_path() / ("tessary-second-launch-smoke-" + std::to_string(::getpid()));
  // The pid in the name can come round again, and a failed ASSERT below returns before the
  // cleanup, so an old tree may still be here.
  fs::remove_all(home);
  // `create_directories` leaves the mode to the umask, while an XDG runtime directory has to be
  // reachable by its owner alone, hence the explicit 0700.
  fs::create_directories(home / "runtime");
  ::chmod((home / "runtime").c_str(), 0700);
  const std::map<std::string, std::string> env = {{"HOME", home.string()},
                                                  {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                                                  {"XDG_DATA_HOME", (home / "data").string()},
                                                  {"XDG_CACHE_HOME", (home / "cache").string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()}};
  test::RunningProcess first(IPC_SHELL, {"ipc-shell"}, env);
  const fs::path socket = home / "cache" / "app.tessary.client" / "app.tessary.client-sic";
  // Up to 600 waits of 50 ms, about 30 s. A launch made before the socket exists could find no
  // running copy to hand its link to.
  for (int i = 0; i < 600 && !fs::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(socket));

  const auto later = test::run_process(IPC_SHELL, {"ipc-shell", "tessary://x"}, "", env);
  EXPECT_EQ(later.exit_code, 0) << later.err;
  EXPECT_EQ(later.out, "");
  // Neither an extra argument nor an https address may yield a deep link, yet both launches still
  // end with 0 and count towards the window events below.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"ipc-shell", "tessary://x", "y"},
        std::vector<std::string>{"ipc-shell", "https://example.com/"}}) {
    EXPECT_EQ(test::run_process(IPC_SHELL, argv, "", env).exit_code, 0);
  }
  // A later launch can end before the first copy has written its events, so this leaves time for
  // them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const auto result = first.wait();
  // Removed ahead of the checks, so that a failing ASSERT_NE leaves nothing behind.
  fs::remove_all(home);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::string link =
      R"({"event":"deep-link://new-url","target":null,"payload":["tessary://x"]})";
  const std::string shown = R"({"event":"tessary://window-shown","target":null,"payload":null})";
  const auto first_link = result.out.find(link);
  ASSERT_NE(first_link, std::string::npos) << result.out;
  EXPECT_EQ(result.out.find(link, first_link + 1), std::string::npos) << "one deep link only";
  std::size_t shows = 0;
  for (auto at = result.out.find(shown); at != std::string::npos;
       at = result.out.find(shown, at + 1)) {
    if (shows == 0) {
      EXPECT_GT(at, first_link) << "the link comes before the window";
    }
    ++shows;
  }
  // One show for each of the three later launches, against a single link.
  EXPECT_EQ(shows, 3u) << result.out;
}

// The later launch's argument went into the event line byte for byte, so the running copy wrote a
// line that is not UTF-8.
TEST(SecondLaunchSmoke, AnArgumentThatIsNotUtf8ReachesThePageAsReplacementCharacters) {
  const fs::path home =
      fs::temp_directory_path() / ("tessary-second-launch-utf8-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "runtime");
  ::chmod((home / "runtime").c_str(), 0700);
  const std::map<std::string, std::string> env = {{"HOME", home.string()},
                                                  {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                                                  {"XDG_DATA_HOME", (home / "data").string()},
                                                  {"XDG_CACHE_HOME", (home / "cache").string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()}};
  test::RunningProcess first(IPC_SHELL, {"ipc-shell"}, env);
  const fs::path socket = home / "cache" / "app.tessary.client" / "app.tessary.client-sic";
  for (int i = 0; i < 600 && !fs::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(socket));
  // 0xFF and 0xFE can't occur anywhere in UTF-8, so each becomes its own U+FFFD.
  EXPECT_EQ(test::run_process(IPC_SHELL, {"ipc-shell", "tessary://x\xFF\xFE"}, "", env).exit_code,
            0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto result = first.wait();
  fs::remove_all(home);
  EXPECT_TRUE(text::utf8_validate(result.out)) << result.out;
  EXPECT_NE(result.out.find(R"({"event":"deep-link://new-url","target":null,)"
                            "\"payload\":[\"tessary://x\uFFFD\uFFFD\"]}"),
            std::string::npos)
      << result.out;
}

}  // namespace
}  // namespace tessary
