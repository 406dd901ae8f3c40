#pragma once

#include <cstdio>

#include <benchmark/benchmark.h>

#include "bench/support/bench_rounds.hpp"

namespace tessary::bench {

// Runs the registered benchmarks, then prints "ratio: X" with the last ratio measured.
inline int run_benchmarks(int argc, char** argv, const double& last_ratio) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("ratio: %.3f\n", last_ratio);
  return 0;
}

// run_benchmarks for a benchmark whose sides each run on one thread at a time: pins the process
// to one CPU first (saying so when it cannot), so that both sides are timed on the same one.
inline int run_benchmarks_on_one_cpu(int argc, char** argv, const double& last_ratio) {
  if (!pin_to_one_cpu()) std::fprintf(stderr, "could not pin to one CPU\n");
  return run_benchmarks(argc, argv, last_ratio);
}

}  // namespace tessary::bench
