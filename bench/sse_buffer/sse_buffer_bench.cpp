// sse_event_next over a stream of token events fed in 16 KiB chunks, against a baseline that
// only finds the same terminators with memchr. The "ratio" counter is our throughput over the
// baseline's (goal >= 0.25).
//
//   sse_buffer_bench                     32 MiB per pass
//   sse_buffer_bench --sse_total_mib=256 the full 256 MiB

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "sse/sse_buffer.hpp"

namespace {

using tessary::sse::SseBuffer;
using tessary::sse::SseNext;

constexpr std::size_t kChunk = 16 * 1024;
constexpr std::size_t kMiB = 1024 * 1024;
// The block of distinct events that a pass feeds over and over.
constexpr std::size_t kBlock = 8 * kMiB;

std::size_t total_bytes = 32 * kMiB;

// Events of about 150 bytes: "id: N\nevent: token\ndata: {...\"text\":\"...\"}}}\n\n". The text
// is mostly ASCII, as model output in English is; one event in eight has a non-ASCII word.
std::string make_block() {
  const std::string_view words[] = {"the",    "model",   "streams", "tokens", "as",      "small",
                                    "deltas", "of",      "text,",   "and",    "answers", "quickly",
                                    "with",   "context", "from",    "a",      "long",    "prompt."};
  const std::string_view non_ascii[] = {"it\xE2\x80\x99s", "caf\xC3\xA9", "na\xC3\xAFve",
                                        "\xE2\x80\x94", "\xF0\x9F\x99\x82"};
  std::string block;
  block.reserve(kBlock + 256);
  std::uint64_t state = 88172645463325252ull;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (std::uint64_t id = 1000; block.size() < kBlock; ++id) {
    std::string text;
    const std::size_t target = 64 + next() % 24;
    while (text.size() < target) {
      if (!text.empty()) text += ' ';
      text += words[next() % std::size(words)];
    }
    if (next() % 8 == 0) {
      text += ' ';
      text += non_ascii[next() % std::size(non_ascii)];
    }
    block += "id: " + std::to_string(id) + "\nevent: token\ndata: {\"kind\":\"token\",\"data\":{" +
             "\"payload\":{\"text\":\"" + text + "\"}}}\n\n";
  }
  return block;
}

const std::string& block() {
  static const std::string bytes = make_block();
  return bytes;
}

// Calls `feed(chunk)` for every 16 KiB chunk of `total_bytes` of the repeated block.
template <typename Feed>
void for_each_chunk(Feed&& feed) {
  const std::string_view bytes = block();
  std::size_t left = total_bytes;
  std::size_t at = 0;
  while (left > 0) {
    const std::size_t len = std::min({kChunk, bytes.size() - at, left});
    feed(bytes.substr(at, len));
    left -= len;
    at += len;
    if (at == bytes.size()) at = 0;
  }
}

std::size_t run_ours() {
  SseBuffer buf = tessary::sse::sse_buffer_new();
  std::size_t events = 0;
  for_each_chunk([&](std::string_view chunk) {
    tessary::sse::sse_buffer_extend(buf, chunk);
    for (;;) {
      SseNext next = tessary::sse::sse_event_next(buf);
      if (!next || !*next) break;
      benchmark::DoNotOptimize((*next)->data->data());
      ++events;
    }
  });
  return events;
}

// Finds LF LF and LF CR LF with memchr, carrying a LF or LF CR across chunk ends.
std::size_t run_baseline() {
  enum { kNone, kLf, kLfCr } carry = kNone;
  std::size_t terminators = 0;
  for_each_chunk([&](std::string_view chunk) {
    const char* p = chunk.data();
    const std::size_t n = chunk.size();
    std::size_t pos = 0;
    if (carry == kLf && n > 0) {
      if (p[0] == '\n') {
        ++terminators;
        pos = 1;
      } else if (p[0] == '\r') {
        carry = kLfCr;
        pos = 1;
      }
    }
    if (carry == kLfCr && pos < n && p[pos] == '\n') {
      ++terminators;
      ++pos;
    }
    carry = kNone;
    while (pos < n) {
      const auto* lf = static_cast<const char*>(std::memchr(p + pos, '\n', n - pos));
      if (lf == nullptr) break;
      const auto at = static_cast<std::size_t>(lf - p);
      if (at + 1 >= n) {
        carry = kLf;
        break;
      }
      if (p[at + 1] == '\n') {
        ++terminators;
        pos = at + 2;
        continue;
      }
      if (p[at + 1] == '\r') {
        if (at + 2 >= n) {
          carry = kLfCr;
          break;
        }
        if (p[at + 2] == '\n') {
          ++terminators;
          pos = at + 3;
          continue;
        }
      }
      pos = at + 1;
    }
  });
  return terminators;
}

// CPU time of this thread, so that other processes on the machine skew the ratio less.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <typename Run>
double seconds_of(Run&& run, std::size_t& count) {
  const double start = thread_seconds();
  count = run();
  return thread_seconds() - start;
}

void BM_SseEventNextVsMemchr(benchmark::State& state) {
  block();
  // The fastest pass of each is compared: it is the one least disturbed by the rest of the
  // machine.
  double ours_best = std::numeric_limits<double>::infinity();
  double base_best = std::numeric_limits<double>::infinity();
  for (auto _ : state) {
    std::size_t events = 0;
    std::size_t terminators = 0;
    base_best = std::min(base_best, seconds_of(run_baseline, terminators));
    const double secs = seconds_of(run_ours, events);
    ours_best = std::min(ours_best, secs);
    state.SetIterationTime(secs);
    if (events != terminators) {
      state.SkipWithError("event count differs from the baseline's terminator count");
      return;
    }
  }
  const double mib = static_cast<double>(total_bytes) / kMiB;
  state.SetBytesProcessed(static_cast<std::int64_t>(total_bytes * state.iterations()));
  state.counters["ours_MiB/s"] = mib / ours_best;
  state.counters["baseline_MiB/s"] = mib / base_best;
  state.counters["ratio"] = base_best / ours_best;
}
BENCHMARK(BM_SseEventNextVsMemchr)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  // Our own flag is taken out before the library sees the rest.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    constexpr std::string_view kFlag = "--sse_total_mib=";
    const std::string_view arg = argv[i];
    if (arg.starts_with(kFlag)) {
      const long mib = std::strtol(argv[i] + kFlag.size(), nullptr, 10);
      if (mib > 0) total_bytes = static_cast<std::size_t>(mib) * kMiB;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
