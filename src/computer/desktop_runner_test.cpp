/*
 * Drives the helper runner and the fire-and-forget start against real processes, with shell
 * scripts standing in for the helper. The fixture gives a test its own temporary folder, writes
 * the script there and runs the coroutine to its end on a private io_context. Scripts leave
 * evidence in files in that folder (pid, working directory, arguments), and the tests read these
 * back to see what the process really did. Checks that a process has ended poll for a while,
 * because reaping happens on a detached thread and may come after the outcome.
 */
#include "computer/desktop_runner.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tessary::computer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A helper written as a shell script in a temporary folder.
class DesktopRunnerTest : public ::testing::Test {
 protected:
  DesktopRunnerTest() {
    // mkdtemp replaces the six X's in place, so the pattern needs a writable buffer of its own.
    std::string pattern = (fs::temp_directory_path() / "tessary-runner-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~DesktopRunnerTest() override {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Writes to one fixed name, so a second call in the same test replaces the earlier script.
  fs::path helper(const std::string& body) {
    const fs::path path = dir_ / "agent-desktop.exe";
    // The stream is a temporary and closes at the end of this statement; Linux can refuse to
    // execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Blocks until the run is over, which keeps `session` and `args`, borrowed by the coroutine,
  // alive for all of it.
  RunOutcome run(HelperDesktopRunner& runner, std::optional<std::string> session,
                 std::vector<std::string> args) {
    boost::asio::io_context context;
    std::optional<RunOutcome> outcome;
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> { outcome = co_await runner.run(session, args); },
        boost::asio::detached);
    context.run();
    // asio::detached drops an exception from the run; the outcome is then still empty and is
    // reported as kNotStarted.
    return outcome.value_or(RunFailureKind::kNotStarted);
  }

  // A file that does not exist reads as an empty string, so polling loops can treat "empty" as
  // "not written yet".
  std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Whether the process is gone (reaped), allowing its reaping thread a generous moment.
  static bool gone(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
      // Signal 0 only probes. A zombie still has its pid, so this fails only once the process has
      // been reaped; 500 tries of 10 ms allow about five seconds.
      if (::kill(pid, 0) != 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  fs::path dir_;
};

// The child would inherit all three variables. The two with the upper-case AGENT_DESKTOP_ prefix
// must be withheld and the lower-case one passed on, so the filter has to be case-sensitive.
TEST_F(DesktopRunnerTest, RunsTheHelperInItsHome) {
  ::setenv("AGENT_DESKTOP_X", "1", 1);
  ::setenv("AGENT_DESKTOP_SESSION", "old", 1);
  ::setenv("agent_desktop_lower", "2", 1);
  const fs::path record = dir_ / "record";
  // The script records its working directory, then one argument per line, then its environment;
  // the checks below rely on that order.
  HelperDesktopRunner runner(
      dir_ / "data" / "computer-use",
      helper("pwd > " + record.string() + "; printf '%s\\n' \"$@\" >> " + record.string() +
             "; env | sort >> " + record.string() + "; echo '{\"ok\":true,\"data\":[1]}'"));
  EXPECT_EQ(run(runner, "s1", {"list-apps", "a b"}), RunOutcome(json::Value::parse("[1]")));
  ::unsetenv("AGENT_DESKTOP_X");
  ::unsetenv("AGENT_DESKTOP_SESSION");
  ::unsetenv("agent_desktop_lower");
  const std::string text = read(record);
  const std::string home = (dir_ / "data" / "computer-use").string();
  // "a b" on a single line shows that the argument was not split, and the session comes first as
  // an option of its own.
  EXPECT_TRUE(text.starts_with(home + "\n--session=s1\nlist-apps\na b\n")) << text;
  // The leading newline ties the match to the start of a line, so a longer variable name ending in
  // the same text does not count.
  EXPECT_NE(text.find("\nAGENT_DESKTOP_HOME=" + home + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nagent_desktop_lower=2\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("AGENT_DESKTOP_X"), std::string::npos) << text;
  EXPECT_EQ(text.find("AGENT_DESKTOP_SESSION"), std::string::npos) << text;
  // The test never creates this folder: the runner has to make it, parent included, with access
  // for the owner alone.
  EXPECT_EQ(fs::status(home).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A readable envelope with ok false gives the helper's own error despite exit status 3, and the
// text on stderr does not mix with the answer.
TEST_F(DesktopRunnerTest, EnvelopeDecidesOverExitStatus) {
  HelperDesktopRunner runner(
      dir_ / "home", helper("echo log >&2; echo '{\"ok\":false,\"error\":{\"code\":\"X\"}}'; "
                            "exit 3"));
  HelperError expected;
  expected.code = "X";
  EXPECT_EQ(run(runner, std::nullopt, {}), RunOutcome(expected));
}

TEST_F(DesktopRunnerTest, SlowOrFloodingHelpersTimeOutAndDie) {
  const fs::path pid_file = dir_ / "pid";
  struct Case {
    std::string name;
    std::string body;
  };
  // exec keeps the shell's pid, so the recorded $$ is that of sleep or head itself. 34603008 bytes
  // is 33 * 1024 * 1024.
  const Case cases[] = {
      {"hang", "echo $$ > " + pid_file.string() + "; exec sleep 30"},
      {"33 MiB writer", "echo $$ > " + pid_file.string() + "; exec head -c 34603008 /dev/zero"},
  };
  for (const Case& c : cases) {
    HelperDesktopRunner runner(dir_ / "home", helper(c.body), 300ms);
    EXPECT_EQ(run(runner, std::nullopt, {}), RunOutcome(RunFailureKind::kTimedOut)) << c.name;
    const pid_t pid = std::stoi(read(pid_file));
    EXPECT_TRUE(gone(pid)) << c.name;
  }
}

// Whether the process has ended: gone, or a zombie that its new parent has not reaped yet.
bool ended(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state letter follows the parenthesised command name, which may itself hold spaces or
    // parentheses, hence the search from the end. In "812 (sleep) Z 1" the last ')' is at 10 and
    // the state at 12.
    const std::size_t close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && close + 2 < stat.size() &&
                         (stat[close + 2] == 'Z' || stat[close + 2] == 'X'))) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(DesktopRunnerTest, AHelperThatExitsLeavingAChildOnItsAnswerFinishesAndTheChildEnds) {
  const fs::path pid_file = dir_ / "child";
  struct Case {
    std::string name;
    std::string start;  // starts the lingering child, which keeps the helper's stdout
  };
  // Either child keeps the write end of stdout open for 60 seconds, so waiting for end of file
  // would outlast the limit. The second has left the helper's process group, so a signal to that
  // group does not reach it.
  const Case cases[] = {
      {"child in the helper's group", "sleep 60 &"},
      {"child in a session of its own", "setsid sleep 60 &"},
  };
  for (const Case& c : cases) {
    // Without this, a pid left by the previous case could satisfy the checks.
    std::filesystem::remove(pid_file);
    HelperDesktopRunner runner(
        dir_ / "home",
        helper(c.start + " echo $! > " + pid_file.string() + "; echo '{\"ok\":true,\"data\":7}'"),
        10s);
    EXPECT_EQ(run(runner, std::nullopt, {}), RunOutcome(json::Value(7))) << c.name;
    const std::string child = read(pid_file);
    ASSERT_FALSE(child.empty()) << c.name;
    // The orphan is reaped by whichever process adopts it, so a zombie has to count as ended here.
    EXPECT_TRUE(ended(std::stoi(child))) << c.name;
  }
}

TEST_F(DesktopRunnerTest, DestroyedRunKillsItsHelper) {
  const fs::path pid_file = dir_ / "pid";
  HelperDesktopRunner runner(dir_ / "home",
                             helper("echo $$ > " + pid_file.string() + "; exec sleep 30"));
  {
    boost::asio::io_context context;
    std::vector<std::string> args;
    boost::asio::co_spawn(
        context, [&]() -> boost::asio::awaitable<void> { co_await runner.run(std::nullopt, args); },
        boost::asio::detached);
    // Runs the context in short slices until the script has written its pid, so the run is
    // suspended with a live helper when the scope closes.
    for (int i = 0; i < 500 && read(pid_file).empty(); ++i) {
      context.run_for(10ms);
    }
    ASSERT_FALSE(read(pid_file).empty());
  }  // the context's destruction destroys the suspended run
  EXPECT_TRUE(gone(std::stoi(read(pid_file))));
}

// The helper's answer is already read when the run is cancelled, while the helper still runs:
// the run ends as cancelled, never with that answer, and the helper goes.
TEST_F(DesktopRunnerTest, ACancelledRunIsNoOutcomeEvenWithTheAnswerRead) {
  const fs::path pid_file = dir_ / "pid";
  // The answer goes out before the pid is written, so a filled pid file means the answer is
  // already in the pipe.
  HelperDesktopRunner runner(
      dir_ / "home", helper("printf '{\"ok\":true,\"data\":{}}'; echo $$ > " + pid_file.string() +
                            "; exec sleep 30"));
  boost::asio::io_context context;
  boost::asio::cancellation_signal drop;
  std::vector<std::string> args;
  std::optional<RunOutcome> outcome;
  bool failed = false;
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> { outcome = co_await runner.run(std::nullopt, args); },
      boost::asio::bind_cancellation_slot(drop.slot(),
                                          [&](std::exception_ptr error) { failed = !!error; }));
  for (int i = 0; i < 500 && read(pid_file).empty(); ++i) context.run_for(10ms);
  ASSERT_FALSE(read(pid_file).empty());
  context.run_for(100ms);  // the answer, written before the pid, is read by now
  // Terminal is the cancellation type that a co_spawn coroutine accepts by default.
  drop.emit(boost::asio::cancellation_type::terminal);
  context.run();
  EXPECT_FALSE(outcome.has_value()) << "a cancelled run answered";
  EXPECT_TRUE(failed);
  EXPECT_TRUE(gone(std::stoi(read(pid_file))));
}

TEST_F(DesktopRunnerTest, AnArgumentHoldingNulStartsNothing) {
  const fs::path record = dir_ / "record";
  const fs::path path = helper("echo ran > " + record.string() + "; echo '{\"ok\":true}'");
  HelperDesktopRunner runner(dir_ / "home", path);
  // The literal is split because "\0000" would be read as the octal escape \000 and one '0'. The
  // length is explicit, 7 + 1 + 3 = 11, as a plain C string ends at the NUL; a process argument
  // would too, turning the text into "pay 100".
  EXPECT_EQ(run(runner, std::nullopt,
                {"type", "--",
                 std::string("pay 100\0"
                             "000",
                             11)}),
            RunOutcome(RunFailureKind::kNotStarted));
  const std::vector<std::string> args = {std::string("a\0b", 3)};
  EXPECT_FALSE(agent_desktop_run(path, dir_ / "home", std::nullopt, args));
  // The script's first act is to write this file, so its absence covers both attempts above.
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(DesktopRunnerTest, NoHelperIsMissing) {
  HelperDesktopRunner runner(dir_ / "home", dir_ / "agent-desktop.exe");
  EXPECT_EQ(run(runner, std::nullopt, {}), RunOutcome(RunFailureKind::kMissing));
  HelperDesktopRunner no_location(dir_ / "home", std::nullopt);
  EXPECT_EQ(run(no_location, std::nullopt, {}), RunOutcome(RunFailureKind::kMissing));
  // A missing helper is noticed before the home folder is created.
  EXPECT_FALSE(fs::exists(dir_ / "home"));
  EXPECT_FALSE(agent_desktop_run(dir_ / "agent-desktop.exe", dir_ / "home", std::nullopt, {}));
  EXPECT_FALSE(agent_desktop_run(std::nullopt, dir_ / "home", std::nullopt, {}));
}

TEST_F(DesktopRunnerTest, FireAndForgetStartReturnsAtOnce) {
  const fs::path done = dir_ / "done";
  fs::create_directories(dir_ / "home");
  const fs::path path = helper("sleep 1; pwd > " + done.string());
  EXPECT_TRUE(agent_desktop_run(path, dir_ / "home", "s", {}));
  EXPECT_FALSE(fs::exists(done));  // returned before the helper's second was up
  // The shell creates the file before pwd writes to it, so the loop waits for content and not for
  // existence.
  for (int i = 0; i < 500 && read(done).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read(done), (dir_ / "home").string() + "\n");
}

TEST(AgentDesktopPath, BesideTheOwnExecutable) {
  const auto path = agent_desktop_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "agent-desktop.exe");
  // /proc/self/exe is the kernel's link to the running binary, so the expected folder does not
  // depend on the working directory.
  EXPECT_EQ(path->parent_path(), fs::canonical("/proc/self/exe").parent_path());
  EXPECT_EQ(computer_use_data_dir("/d"), fs::path("/d/computer-use"));
}

}  // namespace
}  // namespace tessary::computer
