#pragma once

#include <cstdio>

#include <benchmark/benchmark.h>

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

}  // namespace tessary::bench
