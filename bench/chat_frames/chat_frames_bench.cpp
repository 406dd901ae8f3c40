// 100,000 recorded token events in one SSE buffer, read by chat_stream_next_frame (a) on its
// direct text route and (b) with the tree route forced, against (c) a baseline that only takes
// the events out with sse_event_next and parses each event's data with nlohmann::json::parse.
// Counters "a/c" and "b/c" are time ratios, "ratio" is c/a, the median of passes that run the
// three one after the other, each timed in the thread's CPU time (goal: at least 3), with
// "ratio_spread" beside it; "sse_ms" is the time
// of taking the events out of the buffer alone, which all three passes include. "peek_allocs/event"
// counts the allocations of envelope_read plus payload_peek_read per escape-free event (goal: 0).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/support/bench_rounds.hpp"
#include "bench/support/counting_new.hpp"
#include "chat/stream/chat_stream_next_frame.hpp"
#include "chat/stream/chat_stream_routes.hpp"
#include "chat/stream/envelope.hpp"
#include "chat/stream/payload_peek.hpp"
#include "sse/sse_buffer.hpp"

namespace {

using tessary::bench::allocations;
using tessary::bench::counting;

using tessary::chat::ChatFrame;
using tessary::chat::ChatStreamCursor;
using tessary::chat::ChatStreamNext;
using tessary::chat::TokenFrame;
using tessary::chat::detail::ChatStreamRoute;
using tessary::sse::SseBuffer;
using tessary::sse::SseNext;

constexpr std::size_t kEvents = 100'000;

// Token events as the gateway sends them: an id, the event type and an envelope whose payload
// holds a short piece of text; one in eight texts carries an escape.
std::string make_recording() {
  const std::string_view words[] = {"the",   "model",   "streams", "tokens", "as",
                                    "small", "deltas",  "of",      "text,",  "caf\xC3\xA9",
                                    "and",   "answers", "quickly", "with",   "context"};
  std::uint64_t state = 88172645463325252ull;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::string out;
  out.reserve(kEvents * 200);
  for (std::size_t i = 0; i < kEvents; ++i) {
    std::string text;
    const std::size_t words_in_text = 1 + next() % 6;
    for (std::size_t w = 0; w < words_in_text; ++w) {
      text += ' ';
      text += words[next() % std::size(words)];
    }
    if (i % 8 == 7) text += "\\n\\\"";
    out += "id: " + std::to_string(1000 + i) + "\nevent: token\ndata: ";
    out += R"({"kind":"token","data":{"payload":{"text":")" + text + R"(","seq":)" +
           std::to_string(i) + R"(},"stream":"s-1"},"ts":1718000000123})";
    out += "\n\n";
  }
  return out;
}

const std::string& recording() {
  static const std::string bytes = make_recording();
  return bytes;
}

SseBuffer filled_buffer() {
  SseBuffer buffer = tessary::sse::sse_buffer_new();
  tessary::sse::sse_buffer_extend(buffer, recording());
  return buffer;
}

struct Pass {
  double seconds = 0;
  std::size_t frames = 0;
  std::size_t text_bytes = 0;
};

Pass run_reader(ChatStreamRoute route) {
  SseBuffer buffer = filled_buffer();
  ChatStreamCursor cursor;
  Pass pass;
  const double start = tessary::bench::thread_cpu_seconds();
  for (;;) {
    ChatStreamNext next = tessary::chat::detail::chat_stream_next_frame(buffer, cursor, route);
    if (!next || !*next) break;
    if (const auto* token = std::get_if<TokenFrame>(&(*next)->body)) {
      pass.text_bytes += token->text.size();
    }
    ++pass.frames;
  }
  pass.seconds = tessary::bench::thread_cpu_seconds() - start;
  return pass;
}

Pass run_baseline() {
  SseBuffer buffer = filled_buffer();
  Pass pass;
  const double start = tessary::bench::thread_cpu_seconds();
  for (;;) {
    SseNext next = tessary::sse::sse_event_next(buffer);
    if (!next || !*next) break;
    try {
      nlohmann::json value = nlohmann::json::parse(*(*next)->data);
      benchmark::DoNotOptimize(value);
    } catch (const nlohmann::json::exception&) {
      break;
    }
    ++pass.frames;
  }
  pass.seconds = tessary::bench::thread_cpu_seconds() - start;
  return pass;
}

// Only takes the events out of the buffer: the floor under all three passes.
Pass run_events_only() {
  SseBuffer buffer = filled_buffer();
  Pass pass;
  const double start = tessary::bench::thread_cpu_seconds();
  for (;;) {
    SseNext next = tessary::sse::sse_event_next(buffer);
    if (!next || !*next) break;
    benchmark::DoNotOptimize((*next)->data->data());
    ++pass.frames;
  }
  pass.seconds = tessary::bench::thread_cpu_seconds() - start;
  return pass;
}

void BM_ChatStreamNextFrame(benchmark::State& state) {
  recording();
  double direct = 0;
  double tree = 0;
  double baseline = 0;
  double events_only = 0;
  tessary::bench::Ratios ratios;
  // One pass of each before the timed ones: the first grows the heap, page by page.
  run_baseline();
  run_reader(ChatStreamRoute::kDirectFirst);
  run_reader(ChatStreamRoute::kTreeOnly);
  for (auto _ : state) {
    events_only += run_events_only().seconds;
    const Pass c = run_baseline();
    const Pass a = run_reader(ChatStreamRoute::kDirectFirst);
    const Pass b = run_reader(ChatStreamRoute::kTreeOnly);
    if (a.frames != kEvents || b.frames != kEvents || c.frames != kEvents ||
        a.text_bytes != b.text_bytes) {
      state.SkipWithError("the passes did not read the same frames");
      return;
    }
    direct += a.seconds;
    tree += b.seconds;
    baseline += c.seconds;
    ratios.add(c.seconds / a.seconds);
    state.SetIterationTime(a.seconds);
  }
  const double passes = static_cast<double>(state.iterations());
  state.counters["a_ms"] = direct / passes * 1e3;
  state.counters["b_ms"] = tree / passes * 1e3;
  state.counters["c_ms"] = baseline / passes * 1e3;
  state.counters["sse_ms"] = events_only / passes * 1e3;
  state.counters["a/c"] = direct / baseline;
  state.counters["b/c"] = tree / baseline;
  ratios.report(state);  // c/a, the median of the passes; goal: at least 3
  state.SetItemsProcessed(static_cast<std::int64_t>(kEvents * state.iterations()));
}
BENCHMARK(BM_ChatStreamNextFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

// The direct route alone, for profiling it (perf record --benchmark_filter=BM_ChatStreamDirect).
void BM_ChatStreamDirect(benchmark::State& state) {
  recording();
  for (auto _ : state) {
    const Pass a = run_reader(ChatStreamRoute::kDirectFirst);
    if (a.frames != kEvents) {
      state.SkipWithError("the direct pass did not read every frame");
      return;
    }
    state.SetIterationTime(a.seconds);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(kEvents * state.iterations()));
}
BENCHMARK(BM_ChatStreamDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Allocations of the envelope and payload peek stage, escape-free events and all events.
void BM_EnvelopeAndPeekAllocations(benchmark::State& state) {
  std::vector<std::string> data;
  {
    SseBuffer buffer = filled_buffer();
    for (;;) {
      SseNext next = tessary::sse::sse_event_next(buffer);
      if (!next || !*next) break;
      data.push_back(*(*next)->data);
    }
  }
  std::size_t plain_events = 0;
  std::size_t plain_allocations = 0;
  std::size_t all_allocations = 0;
  for (auto _ : state) {
    plain_events = 0;
    plain_allocations = 0;
    all_allocations = 0;
    for (const std::string& text : data) {
      const bool plain = text.find('\\') == std::string::npos;
      allocations = 0;
      counting = true;
      auto envelope = tessary::chat::envelope_read(text);
      if (envelope && envelope->data.payload) {
        auto peek = tessary::chat::payload_peek_read(*envelope->data.payload);
        benchmark::DoNotOptimize(peek);
      }
      counting = false;
      all_allocations += allocations;
      if (plain) {
        ++plain_events;
        plain_allocations += allocations;
      }
    }
  }
  state.counters["events"] = static_cast<double>(data.size());
  state.counters["plain_events"] = static_cast<double>(plain_events);
  state.counters["peek_allocs/event"] =
      static_cast<double>(plain_allocations) / static_cast<double>(plain_events);
  state.counters["peek_allocs_all"] = static_cast<double>(all_allocations);
  state.SetItemsProcessed(static_cast<std::int64_t>(data.size() * state.iterations()));
}
BENCHMARK(BM_EnvelopeAndPeekAllocations)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
