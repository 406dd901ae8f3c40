/*
 * Runs extract_document_child_run against actual child processes and checks the sentences built
 * from its errors. run_child turns the coroutine into a blocking call, and the child is either the
 * real program, through real_child, or a shell script that ScriptChild writes to a temporary
 * directory. A ScriptChild must outlive the run that uses its path, because its destructor deletes
 * the script. Where elapsed time is checked, the bound is 5 or 10 seconds against a 30 second
 * sleep, so waiting a child out fails the test.
 */
#include "masking/commands/extract_child.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tessary::masking {
namespace {

using namespace std::chrono_literals;
using Kind = ExtractError::Kind;
using Result = std::expected<std::string, ExtractError>;

// One run on a thread of its own, waited for.
Result run_child(std::string document, ExtractChildOptions options = {}) {
  boost::asio::io_context context;
  auto done = boost::asio::co_spawn(
      context, extract_document_child_run(std::move(document), std::move(options)),
      boost::asio::use_future);
  // Returns once the coroutine has finished and the context has no work left, so the future is
  // ready when get() is called.
  context.run();
  return done.get();
}

ExtractChildOptions real_child() {
  ExtractChildOptions o;
  // Left empty, this would resolve to /proc/self/exe, which here is the test binary.
  o.executable = TESSARY_EXE;
  return o;
}

// A shell script standing in for the executable; it ignores its one argument.
class ScriptChild {
 public:
  explicit ScriptChild(const std::string& body) {
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char dir[] = "/tmp/tessary-child-XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/child";
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is started.
    std::ofstream(path_) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path_.c_str(), 0700);
  }
  ~ScriptChild() {
    std::remove(path_.c_str());
    // Scripts that record a pid write it to "$0.pid", which is this path. The directory must be
    // empty for rmdir; where no such file was written, the failed remove is ignored.
    std::remove((path_ + ".pid").c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

TEST(ExtractErrorTest, Sentences) {
  EXPECT_EQ(extract_error_display({Kind::kTooLarge, 67'108'865}),
            "that document is 64 MB, which is past what can be masked on this machine");
  // The division by 1'048'576 drops the fraction: 100'000'000 bytes is about 95.4, shown as 95.
  EXPECT_EQ(extract_error_display({Kind::kTooLarge, 100'000'000}),
            "that document is 95 MB, which is past what can be masked on this machine");
  EXPECT_EQ(extract_error_display({Kind::kUnreadable, 0}),
            "that document could not be read, so nothing was sent");
  EXPECT_EQ(extract_error_display({Kind::kTimedOut, 0}),
            "that document took too long to read, so nothing was sent");
  EXPECT_EQ(extract_error_display({Kind::kCannotStart, 0}),
            "masking could not start on this machine, so nothing was sent");
}

TEST(ExtractChildTest, RunsTheRealMode) {
  // The literal is split because "\xFEe" would be read as one longer hex escape. Byte FE is not
  // valid UTF-8; the expected letter is its Windows-1254 meaning.
  EXPECT_EQ(run_child("Ay\xFE"
                      "e",
                      real_child()),
            "Ay\u015fe");
  // The parent has no check for an empty document, so this failure has to come from the child.
  EXPECT_EQ(run_child("", real_child()), std::unexpected(ExtractError{Kind::kUnreadable, 0}));
  // Exactly the limit is accepted, since only a size above it is refused.
  EXPECT_EQ(run_child(std::string(67'108'864, 'a'), real_child())->size(), 67'108'864u);
}

// The missing executable would give kCannotStart if a start were tried, so kTooLarge shows that
// the size is checked first.
TEST(ExtractChildTest, ADocumentOverTheLimitStartsNoChild) {
  ExtractChildOptions o;
  o.executable = "/nonexistent/never-started";
  EXPECT_EQ(run_child(std::string(67'108'865, 'a'), o),
            std::unexpected(ExtractError{Kind::kTooLarge, 67'108'865}));
}

TEST(ExtractChildTest, AChildThatCannotStart) {
  ExtractChildOptions o;
  o.executable = "/nonexistent/never-started";
  EXPECT_EQ(run_child("x", o), std::unexpected(ExtractError{Kind::kCannotStart, 0}));
}

TEST(ExtractChildTest, InvalidUtf8OutputIsDecodedLossily) {
  // The shell's printf turns \377 into byte FF, which cannot occur in UTF-8 and becomes U+FFFD.
  ScriptChild child("cat >/dev/null; printf 'a\\377b'");
  ExtractChildOptions o;
  o.executable = child.path();
  EXPECT_EQ(run_child("x", o), "a\uFFFDb");
}

TEST(ExtractChildTest, AFailingChildIsUnreadable) {
  // The output written before the non-zero exit is discarded, not returned as a partial result.
  ScriptChild child("cat >/dev/null; echo partial; exit 4");
  ExtractChildOptions o;
  o.executable = child.path();
  EXPECT_EQ(run_child("x", o), std::unexpected(ExtractError{Kind::kUnreadable, 0}));
}

TEST(ExtractChildTest, ASleepingChildTimesOutAndIsGone) {
  // The second script closes its standard output, so collecting output ends early and the run must
  // still wait for the exit. exec keeps the shell's pid, so the recorded pid is that of the sleep
  // itself.
  for (const char* body :
       {"echo $$ > \"$0.pid\"; exec sleep 30", "echo $$ > \"$0.pid\"; exec >&-; exec sleep 30"}) {
    ScriptChild child(body);
    ExtractChildOptions o;
    o.executable = child.path();
    o.deadline = 300ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_child("x", o), std::unexpected(ExtractError{Kind::kTimedOut, 0})) << body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The script wrote its pid beside itself; killed and reaped, it no longer exists.
    std::ifstream in(child.path() + ".pid");
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid);
    // Signal 0 only tests for existence and also succeeds on a zombie, so a failure here shows the
    // child was reaped as well as killed.
    EXPECT_NE(::kill(pid, 0), 0) << body;
  }
}

// The child leads its own process group (so the whole group can be ended) and is told which
// process started it (so it can end when that one is gone before it could ask to die with it).
TEST(ExtractChildTest, TheChildLeadsItsOwnGroupAndKnowsItsParent) {
  // Prints the group id, stripped of the padding ps adds, then a space and the parent pid from the
  // environment.
  ScriptChild child(
      "cat >/dev/null; printf '%s %s' \"$(ps -o pgid= -p $$ | tr -d ' ')\" "
      "\"$TESSARY_EXTRACT_PARENT\"");
  ExtractChildOptions o;
  o.executable = child.path();
  const auto seen = run_child("x", o);
  ASSERT_TRUE(seen.has_value());
  const std::size_t space = seen->find(' ');
  ASSERT_NE(space, std::string::npos) << *seen;
  EXPECT_NE(seen->substr(0, space), std::to_string(::getpgrp())) << "the child shares our group";
  EXPECT_EQ(seen->substr(space + 1), std::to_string(::getpid()));
}

TEST(ExtractChildTest, ExactlyTheDeadlineIsInTime) {
  ScriptChild child("sleep 0.2; cat >/dev/null; printf ok");
  // The clock stands at t0 + deadline for every look after the start.
  std::atomic<int> calls{0};
  const auto base = std::chrono::steady_clock::time_point{};
  ExtractChildOptions o;
  o.executable = child.path();
  o.deadline = 30s;
  // The first call sets the start time and later ones give the finish. 30s is not greater than the
  // 30s deadline, so the run passes; one nanosecond more fails it. The real timer is far from
  // firing, as the script takes about 0.2s.
  o.now = [&] { return calls++ == 0 ? base : base + 30s; };
  EXPECT_EQ(run_child("x", o), "ok");
  o.now = [&] { return calls++ == 0 ? base : base + 30s + 1ns; };
  // The lambda refers to this counter, so without the reset the start would already read base +
  // 30s + 1ns and no time would seem to pass.
  calls = 0;
  EXPECT_EQ(run_child("x", o), std::unexpected(ExtractError{Kind::kTimedOut, 0}));
}

TEST(ExtractChildTest, OutputPastTheLimitIsUnreadable) {
  // The read that takes the total past 50'000 makes the parent kill the group. Without that, the
  // sleep would hold the run until its default 30 second deadline.
  ScriptChild child("cat >/dev/null; head -c 100000 /dev/zero; exec sleep 30");
  ExtractChildOptions o;
  o.executable = child.path();
  o.output_limit = 50'000;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_child("x", o), std::unexpected(ExtractError{Kind::kUnreadable, 0}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ExtractChildTest, EightRunsAtOnceAllSucceed) {
  std::vector<std::future<Result>> runs;
  for (int i = 0; i < 8; ++i) {
    // std::launch::async gives each run its own thread and io_context, so children are started
    // side by side. A different letter per run would expose mixed-up output.
    runs.push_back(std::async(std::launch::async, [i] {
      return run_child(std::string(1 << 20, static_cast<char>('a' + i)), real_child());
    }));
  }
  for (int i = 0; i < 8; ++i) {
    const auto got = runs[i].get();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, std::string(1 << 20, static_cast<char>('a' + i)));
  }
}

// The first child waits for what the second one writes. Waits that held their thread would end
// the first run by its deadline, the second never having started on the one thread there is.
TEST(ExtractChildTest, ARunWaitingOnItsChildHoldsNoThread) {
  char dir[] = "/tmp/tessary-fifo-XXXXXX";
  const std::string fifo = std::string(::mkdtemp(dir)) + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a fifo for reading blocks until a writer opens it, so this child cannot finish before
  // the second one runs.
  ScriptChild reader("cat >/dev/null; cat '" + fifo + "'");
  ScriptChild writer("cat >/dev/null; printf written > '" + fifo + "'; printf ok");
  ExtractChildOptions first, second;
  first.executable = reader.path();
  second.executable = writer.path();
  first.deadline = second.deadline = 20s;
  boost::asio::io_context context;
  auto waiting = boost::asio::co_spawn(context, extract_document_child_run("x", first),
                                       boost::asio::use_future);
  auto writing = boost::asio::co_spawn(context, extract_document_child_run("x", second),
                                       boost::asio::use_future);
  // This one thread drives both coroutines.
  context.run();
  EXPECT_EQ(waiting.get(), "written");
  EXPECT_EQ(writing.get(), "ok");
  std::remove(fifo.c_str());
  ::rmdir(dir);
}

// A child that leaves a descendant behind in its group ends with that descendant.
TEST(ExtractChildTest, WhatTheChildStartedEndsWithIt) {
  // The sleep's output is redirected because, holding the pipes open, it would keep the run
  // waiting for end of file after the shell had exited.
  ScriptChild child("cat >/dev/null; sleep 30 >/dev/null 2>&1 & echo $! > \"$0.pid\"; printf ok");
  ExtractChildOptions o;
  o.executable = child.path();
  EXPECT_EQ(run_child("x", o), "ok");
  std::ifstream in(child.path() + ".pid");
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  // Killed, it is gone or a zombie left for whoever adopted it.
  const auto ended = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state letter follows the command name in parentheses, which may itself contain a
    // parenthesis, so the last one is used: in "123 (sleep) Z 1" the letter is two places after
    // it.
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  };
  // Polls for up to 5 seconds, since the run reaps only its direct child and does not wait for
  // this descendant to go.
  for (int i = 0; i < 500 && !ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended());
}

}  // namespace
}  // namespace tessary::masking
