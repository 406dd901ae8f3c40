// The 300-page fixture through the executable's extraction mode against pdftotext on the same
// file, both writing to /dev/null. The "ratio" counter is our time over pdftotext's (goal at
// most 1.0); the last line repeats it as "ratio: <value>".

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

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

void BM_ExtractPdf(benchmark::State& state) {
  for (auto _ : state) {
    // Alternating rounds, best of each: a busy machine slows single rounds, not the best one.
    double ours = 0;
    double reference = 0;
    for (int round = 0; round < 3; ++round) {
      const double o = run_seconds({TESSARY_EXE, "--tessary-extract-pdf"}, PDF_FIXTURE);
      const double r = run_seconds({"/usr/bin/pdftotext", PDF_FIXTURE, "-"}, "/dev/null");
      if (o <= 0 || r <= 0) {
        state.SkipWithError("a run failed (is poppler-utils installed?)");
        return;
      }
      ours = round == 0 ? o : std::min(ours, o);
      reference = round == 0 ? r : std::min(reference, r);
    }
    state.counters["tessary_ms"] = ours * 1000;
    state.counters["pdftotext_ms"] = reference * 1000;
    last_ratio = ours / reference;
    state.counters["ratio"] = last_ratio;  // goal: at most 1.0
  }
}
BENCHMARK(BM_ExtractPdf)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("ratio: %.3f\n", last_ratio);
  return 0;
}
