// One helper command's round trip through the desktop runner (spawn in its own process group
// with a change of folder, the stdout pipe and the exit watch as Asio descriptors racing the
// limit's timer, the envelope read into data) against the floor of any such run: a plain
// posix_spawn of the same helper with the same arguments and environment, a blocking read of its
// output to the end and a waitpid. Both sides run the fake helper with the same plan.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/support/bench_rounds.hpp"
#include "computer/desktop_runner.hpp"
#include "computer/runner.hpp"

extern char** environ;

namespace {

using namespace tessary;
using Clock = std::chrono::steady_clock;

// Runs per round; the two sides alternate round by round, so both see the same machine.
constexpr int kRuns = 20;
constexpr int kRounds = 15;
constexpr std::string_view kAnswer = R"({"ok":true,"data":{"apps":[]}})";

double since_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The baseline: spawn, read to the end, wait. Whether the answer came back.
bool plain_run(const computer::HelperCommand& command) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  const std::string program = command.program.string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : command.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int started =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char chunk[65536];
  for (ssize_t got; started == 0 && (got = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
    out.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  if (started != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out == kAnswer;
}

struct Totals {
  double baseline_ms = 0;
  double ours_ms = 0;
  bench::Ratios ratios;
};

std::optional<Totals> measure_rounds(const std::filesystem::path& folder) {
  const std::filesystem::path helper = FAKE_AGENT_DESKTOP;
  const std::filesystem::path home = folder / "computer-use";
  std::ofstream(folder / "plan.json")
      << R"({"rules":[{"args":["list-apps"],"stdout":"{\"ok\":true,\"data\":{\"apps\":[]}}"}]})";
  ::setenv("TESSARY_FAKE_HELPER_PLAN", (folder / "plan.json").c_str(), 1);
  std::filesystem::create_directories(home);

  const std::vector<std::string> args = {"list-apps"};
  std::vector<std::string> inherited;
  for (char** entry = environ; *entry != nullptr; ++entry) inherited.emplace_back(*entry);
  const computer::HelperCommand command =
      computer::agent_desktop_command(home, helper, std::nullopt, args, inherited);
  computer::HelperDesktopRunner runner(home, helper);

  Totals totals;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < kRuns; ++i) {
      if (!plain_run(command)) return std::nullopt;
    }
    const double baseline_ms = since_ms(start);
    totals.baseline_ms += baseline_ms;

    boost::asio::io_context io;
    start = Clock::now();
    auto runs = [&]() -> boost::asio::awaitable<bool> {
      for (int i = 0; i < kRuns; ++i) {
        const computer::RunOutcome outcome = co_await runner.run(std::nullopt, args);
        const auto* data = std::get_if<json::Value>(&outcome);
        if (data == nullptr || !data->is_object()) co_return false;
      }
      co_return true;
    };
    auto done = boost::asio::co_spawn(io, runs(), boost::asio::use_future);
    io.run();
    if (!done.get()) return std::nullopt;
    const double ours_ms = since_ms(start);
    totals.ours_ms += ours_ms;
    totals.ratios.add(ours_ms / baseline_ms);
  }
  return totals;
}

// Goal: at most 1.2.
void BM_HelperRun(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tessary-bench-XXXXXX").string();
  const std::filesystem::path folder = ::mkdtemp(pattern.data());
  for (auto _ : state) {
    const auto totals = measure_rounds(folder);
    if (!totals) {
      state.SkipWithError("a run failed");
      break;
    }
    constexpr double kAll = double{kRuns} * kRounds;
    state.counters["baseline_runs_per_s"] = kAll / totals->baseline_ms * 1000;
    state.counters["runs_per_s"] = kAll / totals->ours_ms * 1000;
    totals->ratios.report(state);  // the median of the rounds
  }
  std::filesystem::remove_all(folder);
}

BENCHMARK(BM_HelperRun)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
