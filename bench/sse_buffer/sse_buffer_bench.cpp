// sse_event_next over a stream of token events fed in 16 KiB chunks, against a baseline that
// only finds the same terminators with memchr. The "ratio" counter is our throughput over the
// baseline's (goal >= 0.25): the median of 101 alternating passes in thread CPU time, with
// "ratio_spread" beside it. "allocs/event" counts the allocations of one more pass of ours per
// event (goal: at most 1).
//
//   sse_buffer_bench                    2 MiB per pass
//   sse_buffer_bench --sse_pass_mib=32  32 MiB per pass

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/bench_rounds.hpp"
#include "bench/support/counting_new.hpp"

#include "sse/sse_buffer.hpp"

namespace {

using tessary::bench::allocations;
using tessary::bench::counting;

using tessary::sse::SseBuffer;
using tessary::sse::SseNext;

constexpr std::size_t kChunk = 16 * 1024;
constexpr std::size_t kMiB = 1024 * 1024;
// The block of distinct events that a pass feeds over and over.
constexpr std::size_t kBlock = 8 * kMiB;

std::size_t pass_bytes = 2 * kMiB;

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

// Calls `feed(chunk)` for every 16 KiB chunk of the `pass_bytes` of the repeated block that start
// at `from`.
template <typename Feed>
void for_each_chunk(std::size_t from, Feed&& feed) {
  const std::string_view bytes = block();
  std::size_t left = pass_bytes;
  std::size_t at = from % bytes.size();
  while (left > 0) {
    const std::size_t len = std::min({kChunk, bytes.size() - at, left});
    feed(bytes.substr(at, len));
    left -= len;
    at += len;
    if (at == bytes.size()) at = 0;
  }
}

std::size_t run_ours(std::size_t from) {
  SseBuffer buf = tessary::sse::sse_buffer_new();
  std::size_t events = 0;
  for_each_chunk(from, [&](std::string_view chunk) {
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
std::size_t run_baseline(std::size_t from) {
  enum { kNone, kLf, kLfCr } carry = kNone;
  std::size_t terminators = 0;
  for_each_chunk(from, [&](std::string_view chunk) {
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

// The CPU time of one pass on this thread, so that time spent preempted does not count.
template <typename Run>
double seconds_of(Run&& run, std::size_t from, std::size_t& count) {
  const double start = tessary::bench::thread_cpu_seconds();
  count = run(from);
  return tessary::bench::thread_cpu_seconds() - start;
}

void BM_SseEventNextVsMemchr(benchmark::State& state) {
  block();
  // Single passes of the two sides alternate over the same bytes, so both see the same machine;
  // the one that goes second finds the bytes in the cache, so the order alternates too. The ratio
  // is the median of the rounds' ratios, with their spread beside it.
  constexpr int kRounds = 101;
  tessary::bench::Ratios ratios;
  double ours_sum = 0;
  double base_sum = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      std::size_t events = 0;
      std::size_t terminators = 0;
      const std::size_t from = static_cast<std::size_t>(round) * pass_bytes;
      double base = 0;
      double ours = 0;
      if (round % 2 == 0) {
        base = seconds_of(run_baseline, from, terminators);
        ours = seconds_of(run_ours, from, events);
      } else {
        ours = seconds_of(run_ours, from, events);
        base = seconds_of(run_baseline, from, terminators);
      }
      if (events != terminators) {
        state.SkipWithError("event count differs from the baseline's terminator count");
        return;
      }
      base_sum += base;
      ours_sum += ours;
      ratios.add(base / ours);
      state.SetIterationTime(ours);
    }
  }
  std::size_t events = 0;
  allocations = 0;
  counting = true;
  events = run_ours(0);
  counting = false;
  state.counters["allocs/event"] = static_cast<double>(allocations) / static_cast<double>(events);
  const double mib = static_cast<double>(pass_bytes) / kMiB;
  const double passes = static_cast<double>(kRounds * state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(pass_bytes * kRounds * state.iterations()));
  state.counters["ours_MiB/s"] = mib * passes / ours_sum;
  state.counters["baseline_MiB/s"] = mib * passes / base_sum;
  ratios.report(state);  // our throughput over the baseline's; goal: at least 0.25
}
BENCHMARK(BM_SseEventNextVsMemchr)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Both sides run on this one thread; pinned, neither pays for a move to another CPU.
  if (!tessary::bench::pin_to_one_cpu()) std::fprintf(stderr, "could not pin to one CPU\n");
  // Our own flag is taken out before the library sees the rest.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    constexpr std::string_view kFlag = "--sse_pass_mib=";
    const std::string_view arg = argv[i];
    if (arg.starts_with(kFlag)) {
      const long mib = std::strtol(argv[i] + kFlag.size(), nullptr, 10);
      if (mib > 0) pass_bytes = static_cast<std::size_t>(mib) * kMiB;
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
