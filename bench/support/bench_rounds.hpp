#pragma once

// Ratios that measure the code, not the scheduler: the two sides of a benchmark run
// interleaved, round by round, on the same CPUs, and the ratio reported is the median of the
// rounds' ratios with its spread beside it.

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace tessary::bench {

// Pins the calling thread, and every thread it starts afterwards, to the first CPU it may run
// on (within what taskset allows). For benchmarks whose sides are thread hand-overs: whether
// two threads share a CPU decides a wake-up's cost more than the code does, so both sides get
// the same, one CPU. Call it first thing in main(), before any thread starts. False when the
// affinity could not be read or set; the benchmark then runs unpinned.
inline bool pin_to_one_cpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof(one), &one) == 0;
  }
  return false;
}

// Runs each call of `in_turn` on the next CPU of those the calling thread may use (within what
// taskset allows), round robin, for a side that is one program on one thread, started in the call
// (a program starts with the CPUs of the thread that starts it). Left to the scheduler, such a
// program may keep to one CPU for a whole run, and its time then follows that CPU's speed while a
// side on several threads follows all of theirs; this machine's CPUs change speed from minute to
// minute, each on its own.
class CpuTurns {
 public:
  CpuTurns() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
    allowed_ = allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) cpus_.push_back(cpu);
    }
  }

  template <typename Run>
  auto in_turn(Run&& run) {
    if (cpus_.empty()) return run();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus_[next_++ % cpus_.size()], &one);
    sched_setaffinity(0, sizeof(one), &one);
    auto result = run();
    sched_setaffinity(0, sizeof(allowed_), &allowed_);
    return result;
  }

 private:
  cpu_set_t allowed_{};
  std::vector<int> cpus_;
  std::size_t next_ = 0;
};

// The whole main() of a benchmark that runs on one CPU: pins (saying so when it cannot), then
// runs the registered benchmarks.
inline int run_benchmarks_on_one_cpu(int argc, char** argv) {
  if (!pin_to_one_cpu()) std::fprintf(stderr, "could not pin to one CPU\n");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// CPU time of the calling thread in seconds. For a side that runs on the calling thread alone it
// is the side's own work: time the thread spends preempted by the rest of a busy machine does not
// count.
inline double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU time of the whole process in seconds, every thread's. For a side whose work is shared
// among threads (a local server, a runtime's workers): what the work costs, without the time
// the machine spends on other programs.
inline double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The median of `values`, the mean of the middle two when their number is even; 0 when empty.
inline double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The per-round ratios of a benchmark and what it reports of them.
class Ratios {
 public:
  void add(double ratio) { ratios_.push_back(ratio); }
  bool empty() const { return ratios_.empty(); }

  double median() const { return median_of(ratios_); }

  // (max - min) / median of the rounds: 0.1 means the rounds lie within 10 % of each other.
  double spread() const {
    if (ratios_.empty() || median() == 0) return 0;
    const auto [lo, hi] = std::minmax_element(ratios_.begin(), ratios_.end());
    return (*hi - *lo) / median();
  }

  // Sets "ratio" (the median) and "<ratio>_spread"; `name` renames the ratio for benchmarks with
  // more than one.
  void report(benchmark::State& state, const std::string& name = "ratio") const {
    state.counters[name] = median();
    state.counters[name + "_spread"] = spread();
  }

 private:
  std::vector<double> ratios_;
};

// Runs `rounds` rounds of `baseline()` then `ours()`, each returning its time (any unit, the
// same for both; zero or less when it failed), and collects ours / baseline per round. Empty
// when a round failed.
template <typename Baseline, typename Ours>
Ratios interleaved_time_ratios(int rounds, Baseline&& baseline, Ours&& ours) {
  Ratios ratios;
  for (int round = 0; round < rounds; ++round) {
    const double b = baseline();
    const double o = ours();
    if (b <= 0 || o <= 0) return {};
    ratios.add(o / b);
  }
  return ratios;
}

// The rounds of a benchmark: both sides' times (any unit, the same for both) and the rounds'
// ratios.
struct TimedRounds {
  Ratios ratios;
  std::vector<double> ours;
  std::vector<double> reference;

  // `ratio` is the round's ours / reference for a time, reference / ours for a throughput.
  void add(double ours_time, double reference_time, double ratio) {
    ours.push_back(ours_time);
    reference.push_back(reference_time);
    ratios.add(ratio);
  }

  // Sets the two sides' median times, times `scale`, as `ours_name` and `reference_name`,
  // beside "ratio" and "ratio_spread".
  void report(benchmark::State& state, const char* ours_name, const char* reference_name,
              double scale = 1) const {
    state.counters[ours_name] = median_of(ours) * scale;
    state.counters[reference_name] = median_of(reference) * scale;
    ratios.report(state);
  }
};

// Runs `rounds` rounds of `ours()` then `reference()`, each returning its time (zero or less when
// it failed). Nothing when a round failed.
template <typename Ours, typename Reference>
std::optional<TimedRounds> ours_then_reference(int rounds, Ours&& ours, Reference&& reference) {
  TimedRounds timed;
  for (int round = 0; round < rounds; ++round) {
    const double o = ours();
    const double r = reference();
    if (o <= 0 || r <= 0) return std::nullopt;
    timed.add(o, r, o / r);
  }
  return timed;
}

}  // namespace tessary::bench
