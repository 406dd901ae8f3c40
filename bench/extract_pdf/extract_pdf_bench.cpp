// The 300-page fixture through the executable's extraction mode against pdftotext on the same
// file, both writing to /dev/null, in wall time from spawn to exit. After one untimed run of
// each, 61 rounds of one run of ours then one of pdftotext. The "ratio" counter is our time over
// pdftotext's (goal at most 1.0): the median of the rounds' ratios, with "ratio_spread" beside
// it; the time counters are medians. The last line repeats the ratio as "ratio: <value>". The
// benchmark is not pinned to one CPU: ours reads a long document on several threads, over all
// the CPUs it may use, and pdftotext, which runs on one, runs on each of them in turn.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/bench_main.hpp"
#include "bench/support/bench_rounds.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The rounds are short, and many: this machine's CPUs change speed (by up to twice) from minute
// to minute, each on its own.
constexpr int kRounds = 61;

double last_ratio = 0;

// Runs `argv` with stdin from `input` (or /dev/null) and stdout and stderr to /dev/null;
// seconds, or a negative value when it could not run or failed.
double run_seconds(const std::vector<std::string>& argv, const char* input) {
  const int in = ::open(input, O_RDONLY | O_CLOEXEC);
  const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (in < 0 || out < 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, out, 2);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in);
  ::close(out);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

double run_ours() { return run_seconds({TESSARY_EXE, "--tessary-extract-pdf"}, PDF_FIXTURE); }

double run_pdftotext() {
  static tessary::bench::CpuTurns cpus;
  return cpus.in_turn([] {
    return run_seconds({"/usr/bin/pdftotext", PDF_FIXTURE, "-"}, "/dev/null");
  });
}

void BM_ExtractPdf(benchmark::State& state) {
  // The first runs read both programs and the file from disk; the rounds find them cached.
  if (run_ours() <= 0 || run_pdftotext() <= 0) {
    state.SkipWithError("a run failed (is poppler-utils installed?)");
    return;
  }
  std::optional<tessary::bench::TimedRounds> rounds;
  for (auto _ : state)
    rounds = tessary::bench::ours_then_reference(kRounds, run_ours, run_pdftotext);
  if (!rounds) {
    state.SkipWithError("a run failed (is poppler-utils installed?)");
    return;
  }
  rounds->report(state, "tessary_ms", "pdftotext_ms", 1000);  // ratio's goal: at most 1.0
  last_ratio = rounds->ratios.median();
}
BENCHMARK(BM_ExtractPdf)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tessary::bench::run_benchmarks(argc, argv, last_ratio); }
