// 100,000 recorded stream_delta event texts (plain deltas, tool starts with args, status lines and
// reasoning) read with timeline_event_read and stream_delta_read, converted with
// stream_delta_to_frame and written with thread_frame_write, against a baseline in the same run
// that only parses each text with nlohmann::json::parse. "ns/event" is ours per event,
// "base_ns/event" the baseline's, "ratio" ours over the baseline (goal: at most 2): the median of
// passes in which the two take the events block by block in turn, timed in CPU time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/support/bench_rounds.hpp"
#include "chat/timeline/stream_delta_frame.hpp"
#include "chat/timeline/thread_frame.hpp"
#include "chat/timeline/timeline_records.hpp"

namespace {

constexpr std::size_t kEvents = 100'000;

std::vector<std::string> make_recording() {
  const char* words[] = {"the", "agent", "opens", "the", "page", "and", "caf\xC3\xA9", "reads"};
  std::vector<std::string> out;
  out.reserve(kEvents);
  for (std::size_t i = 0; i < kEvents; ++i) {
    std::string text;
    for (std::size_t w = 0; w < 1 + i % 5; ++w) {
      text += ' ';
      text += words[(i + w) % std::size(words)];
    }
    std::string frame;
    switch (i % 8) {
      case 5:
        frame = R"({"kind":"tool_start","toolName":"image_gen","toolUseId":"tu_)" +
                std::to_string(i) +
                R"(","integrations":["drive"],"batch":{"index":1,"total":2},)"
                R"("args":{"prompt":"a red bicycle by the sea","images":["att_a1","fil_b2"],)"
                R"("size":"1024x1024"}})";
        break;
      case 6:
        frame = R"({"kind":"status","status":"working","note":"Reading the page)" + text + R"("})";
        break;
      case 7:
        frame = R"({"kind":"reasoning","text":")" + text + R"(","started":false})";
        break;
      default:
        frame = "null";
    }
    out.push_back(R"({"type":"stream_delta","ts":"2025-01-01T00:00:00.000Z","data":{)"
                  R"("threadId":"th_1","runId":"run_1","agentId":"ag_1","seq":)" +
                  std::to_string(i) + R"(,"text":")" + text + R"(","done":false,"frame":)" + frame +
                  "}}");
  }
  return out;
}

const std::vector<std::string>& recording() {
  static const std::vector<std::string> texts = make_recording();
  return texts;
}

// One event through our reader and writer; false when it was refused.
bool ours_one(const std::string& text, std::string& out) {
  auto envelope = tessary::chat::timeline_event_read(text);
  if (!envelope) return false;
  auto delta = tessary::chat::stream_delta_read(envelope->data);
  if (!delta) return false;
  const tessary::chat::ThreadFrame frame = tessary::chat::frame_stamp_ts(
      tessary::chat::stream_delta_to_frame(std::move(*delta)), std::move(envelope->ts));
  out.clear();
  tessary::chat::thread_frame_write(frame, out);
  benchmark::DoNotOptimize(out.data());
  return true;
}

// One event through the baseline's parse.
bool baseline_one(const std::string& text) {
  try {
    nlohmann::json value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

struct Pass {
  double ours_seconds = 0;
  double baseline_seconds = 0;
  bool complete = false;
};

// Events per block: the two sides alternate block by block.
constexpr std::size_t kBlock = 1000;

// Every block of events through the baseline and then through ours, each block timed in the
// thread's CPU time, so that both sides see the same stretch of the machine and neither is
// charged for time it spent preempted.
Pass run_interleaved() {
  Pass pass;
  std::string out;
  const std::vector<std::string>& texts = recording();
  for (std::size_t begin = 0; begin < texts.size(); begin += kBlock) {
    const std::size_t end = std::min(texts.size(), begin + kBlock);
    const double t0 = tessary::bench::thread_cpu_seconds();
    for (std::size_t i = begin; i < end; ++i) {
      if (!baseline_one(texts[i])) return pass;
    }
    const double t1 = tessary::bench::thread_cpu_seconds();
    for (std::size_t i = begin; i < end; ++i) {
      if (!ours_one(texts[i], out)) return pass;
    }
    const double t2 = tessary::bench::thread_cpu_seconds();
    pass.baseline_seconds += t1 - t0;
    pass.ours_seconds += t2 - t1;
  }
  pass.complete = true;
  return pass;
}

void BM_ThreadFrames(benchmark::State& state) {
  recording();
  double ours = 0;
  double baseline = 0;
  tessary::bench::Ratios ratios;
  for (auto _ : state) {
    const Pass pass = run_interleaved();
    if (!pass.complete) {
      state.SkipWithError("a pass did not take every event");
      return;
    }
    ours += pass.ours_seconds;
    baseline += pass.baseline_seconds;
    ratios.add(pass.ours_seconds / pass.baseline_seconds);
    state.SetIterationTime(pass.ours_seconds);
  }
  const double events = static_cast<double>(kEvents) * static_cast<double>(state.iterations());
  state.counters["ns/event"] = ours / events * 1e9;
  state.counters["base_ns/event"] = baseline / events * 1e9;
  ratios.report(state);  // goal: at most 2
  state.SetItemsProcessed(static_cast<std::int64_t>(events));
}
BENCHMARK(BM_ThreadFrames)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

BENCHMARK_MAIN();
