/*
 * Runs second_launch_check against real child processes that hold the instance without answering,
 * then checks the returned message, the log file and whether the child was killed. The fixture
 * points the XDG folders at a temporary tree, starts a stub, writes a run marker with chosen ages
 * and calls the check with a fixed clock. The stub is usually this same test binary, re-executed
 * with a filter that selects SecondLaunchStub.Serve; one test uses Python to get a different
 * executable. The stub has to start before the marker is written, because the marker carries its
 * pid.
 */
#include "lib/second_launch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/unix_time.hpp"
#include "hang/run_marker.hpp"
#include "shell/plugins/single_instance.hpp"
#include "support/read_file.hpp"

extern char** environ;

namespace tessary::lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kIdentifier = "app.tessary.second-launch-test";
// Set only in a stub's environment: its presence turns Serve from a skipped test into a running
// copy, and its value picks the mode.
constexpr const char* kStubMode = "TESSARY_SECOND_LAUNCH_STUB";

// Run by the stub copies this test starts: holds the instance and never answers a probe. In
// "leave" mode it gives the instance up 100 ms after the first probe and stays alive, the probe's
// connection still open, so the probe waits out its whole time before the second look.
TEST(SecondLaunchStub, Serve) {
  const char* mode = std::getenv(kStubMode);
  if (mode == nullptr) GTEST_SKIP() << "only as a stub copy";
  const bool leave = std::string_view(mode) == "leave";
  // Keeps the probes' connections open. Letting a descriptor go would close its connection, and
  // the probe would see the end of the stream instead of silence.
  auto held = std::make_shared<std::vector<UniqueFd>>();
  shell::plugins::InstanceHandlers handlers;
  handlers.on_probe = [held, leave](UniqueFd fd) {
    held->push_back(std::move(fd));
    if (leave) {
      // A separate thread lets the handler return at once while the 100 ms run.
      std::thread([] {
        std::this_thread::sleep_for(100ms);
        shell::plugins::single_instance_release();
      }).detach();
    }
  };
  ASSERT_EQ(shell::plugins::single_instance_listen(kIdentifier, shell::process_env, handlers),
            true);
  // Never returns: the stub runs until it is killed, by the check or by the fixture's destructor.
  for (;;) std::this_thread::sleep_for(1s);
}

TEST(HungPrimaryReport, BucketsTheHangsAge) {
  // 15'000 is the youngest hang that counts as proven; 299'999 and 300'000 sit on either side of
  // the five-minute edge.
  const std::pair<std::uint64_t, const char*> cases[] = {{15'000, "10-30s"},
                                                         {20'000, "10-30s"},
                                                         {75'000, "1-5m"},
                                                         {299'999, "1-5m"},
                                                         {300'000, "5m+"}};
  for (const auto& [ms, bucket] : cases) {
    EXPECT_EQ(hung_primary_tags(ms),
              (crash_reporting::CrashTags{{"area", "hang"}, {"hung_for", bucket}}))
        << ms;
  }
}

class SecondLaunch : public testing::Test {
 protected:
  // The folders are redirected before any code under test looks them up, and a stub gets the same
  // ones through its copied environment. Removing the tree first clears what an earlier process
  // with the same pid may have left.
  SecondLaunch() {
    fs::remove_all(home_);
    fs::create_directories(home_ / "runtime");
    ::chmod((home_ / "runtime").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (home_ / "runtime").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
  }
  ~SecondLaunch() override {
    // The guard matters: stub_ is -1 when no stub was started or it was already reaped, and kill
    // with -1 would signal every process this user may signal.
    if (stub_ > 0) {
      ::kill(stub_, SIGKILL);
      ::waitpid(stub_, nullptr, 0);
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(home_);
  }

  // Starts a copy that holds the instance and waits until it listens.
  void start_stub(const std::string& program, std::vector<std::string> args,
                  const std::string& mode = "silent") {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    // Added to the child's copy only, so Serve is still skipped in the test process itself.
    env_text.push_back(fmt::format("{}={}", kStubMode, mode));
    // The pointers are taken once env_text is complete; a later push_back could move the strings
    // and leave them dangling.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The stub's own output is of no interest here.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    const int spawned =
        ::posix_spawn(&stub_, program.c_str(), &quiet, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(spawned, 0);
    // Polls for about 5 s (500 times 10 ms). Comparing the pid makes sure that the copy found is
    // the stub and not some other holder of the instance.
    for (int i = 0; i < 500; ++i) {
      if (auto copy = shell::plugins::single_instance_find(kIdentifier, shell::process_env)) {
        ASSERT_EQ(copy->pid, stub_);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the stub copy does not listen";
  }
  void start_our_stub(const std::string& mode = "silent") {
    // /proc/self/exe resolves to the running test binary, so the stub and the process calling the
    // check share one executable.
    start_stub("/proc/self/exe", {"lib_test", "--gtest_filter=SecondLaunchStub.Serve"}, mode);
  }

  // Ages count back from now_: 20'000 and 2'000 mean hung for 20 s and last confirmed 2 s ago.
  void leave_marker(std::uint32_t pid, std::uint64_t hung_ago_ms, std::uint64_t seen_ago_ms) {
    const std::uint64_t now = now_;
    const auto path = hang::run_marker_path(kIdentifier);
    ASSERT_TRUE(path);
    fs::create_directories(path->parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the marker is
    // complete before a check reads it.
    std::ofstream(*path) << hang::run_marker_json({.pid = pid,
                                                   .version = "0.1.674",
                                                   .hung_since = now - hung_ago_ms,
                                                   .hung_seen_at = now - seen_ago_ms});
  }

  // `answer_time`: how long the probe waits for the copy's answer.
  std::string check(std::chrono::milliseconds answer_time = 200ms) {
    // The fixed clock keeps the ages exact however long the probe takes: a hang of 14'999 ms does
    // not grow past 15'000 during the 200 ms wait.
    auto message = second_launch_check(
        kIdentifier,
        {.answer_time = answer_time, .env = shell::process_env, .now_ms = [this] { return now_; }});
    return message.value_or("(none)");
  }
  std::string head() const { return fmt::format("second launch: running copy pid={}", stub_); }

  // Whether the stub died of SIGKILL (reaped here).
  bool stub_killed() {
    int status = 0;
    // Does not block: for a stub still running waitpid gives 0, and stub_ keeps its pid for the
    // destructor. A test that expects the kill therefore needs the stub to have exited by the time
    // the check returns.
    if (::waitpid(stub_, &status, WNOHANG) != stub_) return false;
    // The pid is free for reuse once reaped, so the destructor must not signal it.
    stub_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // The pid in the name keeps test processes that run side by side apart.
  fs::path home_ = fs::temp_directory_path() / fmt::format("tessary-second-launch-{}", getpid());
  pid_t stub_ = -1;
  const std::uint64_t now_ = unix_time_millis();
};

TEST_F(SecondLaunch, NoRunningCopyWritesNothing) {
  EXPECT_EQ(check(), "(none)");
  EXPECT_FALSE(fs::exists(home_ / "cache" / kIdentifier / "logs" / "tessary.log"));
}

TEST_F(SecondLaunch, AProvenHangOfOurExecutableIsEndedAndLogged) {
  start_our_stub();
  leave_marker(static_cast<std::uint32_t>(stub_), 20'000, 2'000);
  // Built before stub_killed, which resets the pid that head() prints.
  const std::string expected =
      fmt::format("{} hung 20 s and did not answer; terminated, starting fresh", head());
  EXPECT_EQ(check(), expected);
  EXPECT_TRUE(stub_killed());
  const auto log = test::read_file(home_ / "cache" / kIdentifier / "logs" / "tessary.log");
  ASSERT_TRUE(log);
  EXPECT_TRUE(log->starts_with("[unix_ms=")) << *log;
  EXPECT_TRUE(log->ends_with(fmt::format("][hang][INFO] {}\n", expected))) << *log;
}

TEST_F(SecondLaunch, AnUnprovenHangIsHandedOver) {
  struct Case {
    const char* what;
    std::int64_t pid_offset;
    std::uint64_t hung_ago;
    std::uint64_t seen_ago;
  };
  // Each case breaks one condition and keeps the other two: 14'999 is 1 ms short of the 15'000
  // proof, 6'000 is older than the 5'000 allowed for a confirmation, and the offset 1 names
  // another pid.
  const Case cases[] = {{"too young", 0, 14'999, 2'000},
                        {"stale confirmation", 0, 20'000, 6'000},
                        {"an earlier copy's marker", 1, 20'000, 2'000}};
  start_our_stub();
  for (const Case& c : cases) {
    leave_marker(static_cast<std::uint32_t>(stub_ + c.pid_offset), c.hung_ago, c.seen_ago);
    EXPECT_EQ(
        check(),
        fmt::format(
            "{} did not answer; its marker does not show a current hang of 15 s, handing over",
            head()))
        << c.what;
  }
  EXPECT_FALSE(stub_killed());
}

TEST_F(SecondLaunch, ACopyThatLeavesBetweenTheTwoLooksIsNotEnded) {
  start_our_stub("leave");
  // This marker would be proof enough to end the copy, so only the second look can prevent it.
  leave_marker(static_cast<std::uint32_t>(stub_), 20'000, 2'000);
  // The copy gives the instance up 100 ms into the probe's 2 s: the second look finds none.
  EXPECT_EQ(check(2s),
            fmt::format("{} hung but not terminated (window changed hands), handing over", head()));
  EXPECT_FALSE(stub_killed());
}

TEST_F(SecondLaunch, AnotherExecutableIsNotEnded) {
  const fs::path folder = home_ / "cache" / kIdentifier;
  // The script opens its lock and binds its socket in this folder, so it has to exist before the
  // stub starts.
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  const std::string lock = (folder / fmt::format("{}-sim", kIdentifier)).string();
  const std::string socket = (folder / fmt::format("{}-sic", kIdentifier)).string();
  // Plays an instance holder without our executable: it locks the one file, listens on the other,
  // and keeps accepted connections in a list so that they stay open and unanswered.
  const std::string script = fmt::format(
      "import fcntl, socket\n"
      "lock = open('{}', 'w')\n"
      "fcntl.flock(lock, fcntl.LOCK_EX)\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.bind('{}')\n"
      "s.listen(8)\n"
      "held = []\n"
      "while True:\n"
      "    held.append(s.accept()[0])\n",
      lock, socket);
  start_stub("/usr/bin/python3", {"python3", "-c", script});
  // Pid and ages all pass, which leaves the executable as the only reason not to end the copy.
  leave_marker(static_cast<std::uint32_t>(stub_), 20'000, 2'000);
  EXPECT_EQ(check(), fmt::format("{} hung but not terminated (not our exe), handing over", head()));
  EXPECT_FALSE(stub_killed());
}

}  // namespace
}  // namespace tessary::lib
