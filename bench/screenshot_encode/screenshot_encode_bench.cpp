// screenshot_encode of a 2732 x 1536 photo-like capture against ImageMagick's
// "convert in.png -filter Catrom -resize 1366x768 png:out" on the same file, in the same run,
// both in wall time (convert's from spawn to exit). After one untimed run of each, 15 rounds of
// one run of ours then one of convert, on the one CPU the benchmark pins itself and so convert
// to. The "ratio" counter is our time over convert's (goal at most 1.0): the median of the
// rounds' ratios, with "ratio_spread" beside it; the time counters are medians. The last line
// repeats the ratio as "ratio=<value>".

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/text/base64.hpp"
#include "bench/support/bench_rounds.hpp"
#include "computer/screen/screenshot_encode.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using tessary::computer::RgbaPicture;

constexpr int kRounds = 15;

double last_ratio = 0;

// Gradients under grain, so that it compresses like a photograph.
RgbaPicture photo(std::uint32_t w, std::uint32_t h) {
  RgbaPicture p{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  std::mt19937 random(7);
  std::normal_distribution<double> grain(0, 12);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = p.pixels.data() + (std::size_t{y} * w + x) * 4;
      double base[3] = {255.0 * x / w, 255.0 * y / h, 128 + 100 * std::sin((x + y) / 90.0)};
      for (int c = 0; c < 3; ++c) {
        px[c] = static_cast<std::uint8_t>(std::clamp(base[c] + grain(random), 0.0, 255.0));
      }
      px[3] = 255;
    }
  }
  return p;
}

double run_seconds(const std::vector<std::string>& argv) {
  const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (out < 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, out, 2);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

void BM_ScreenshotEncode(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "tessary-screenshot-bench";
  std::filesystem::create_directories(dir);
  const auto in = (dir / "in.png").string();
  const auto out = (dir / "out.png").string();
  auto png = tessary::computer::picture_png_encode(photo(2732, 1536));
  if (!png) {
    state.SkipWithError("the capture could not be made");
    return;
  }
  std::ofstream(in, std::ios::binary) << *png;
  // Seconds of one run of each side; negative when it failed.
  const auto ours = [&] {
    const Clock::time_point start = Clock::now();
    std::string capture = tessary::text::base64_encode(*png);
    auto sent = tessary::computer::screenshot_encode(capture);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return sent && sent->width == 1366 ? elapsed : -1;
  };
  const auto convert = [&] {
    return run_seconds(
        {"/usr/bin/convert", in, "-filter", "Catrom", "-resize", "1366x768", "png:" + out});
  };
  // The first runs load what each needs from disk; the rounds find it cached.
  if (ours() <= 0 || convert() <= 0) {
    state.SkipWithError("a run failed (is imagemagick installed?)");
    return;
  }
  std::optional<tessary::bench::TimedRounds> rounds;
  for (auto _ : state) rounds = tessary::bench::ours_then_reference(kRounds, ours, convert);
  if (!rounds) {
    state.SkipWithError("a run failed (is imagemagick installed?)");
    return;
  }
  rounds->report(state, "tessary_ms", "convert_ms", 1000);  // ratio's goal: at most 1.0
  last_ratio = rounds->ratios.median();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ScreenshotEncode)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Both sides run on one thread at a time; pinned, both are timed on the same CPU.
  if (!tessary::bench::pin_to_one_cpu()) std::fprintf(stderr, "could not pin to one CPU\n");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("ratio=%.3f\n", last_ratio);
  return 0;
}
