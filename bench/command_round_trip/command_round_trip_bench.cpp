// One command's round trip from a page through the shell and the dispatcher and back, for a
// synchronous row (host_os, answered on the main loop) and an asynchronous one without I/O
// (gateway_get_base_urls, answered from a runtime task), against the floor of any round trip:
// one thread handing a task to another through the main loop's queue and waiting for its answer
// on a future, as a page waits for its reply.
//
// The whole process runs on one CPU: each side is a futex hand-over each way, and whether the two
// threads share a CPU would decide its cost, not the code. The ratio is the median of rounds
// that alternate the two sides.

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/async/runtime.hpp"
#include "bench/support/bench_app.hpp"
#include "bench/support/bench_rounds.hpp"
#include "gateway/gateway_clients.hpp"
#include "gateway/gateway_state.hpp"
#include "lib/dispatcher.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/headless/headless_page.hpp"
#include "shell/headless/loop_thread.hpp"
#include "shell/main_loop.hpp"

namespace {

using namespace tessary;
using Clock = std::chrono::steady_clock;

// Calls per round; the two sides alternate round by round, so both see the same machine.
constexpr int kCalls = 1000;
constexpr int kRounds = 21;

double since_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Hands tasks to a main-loop thread of its own, each waited for on a future.
class HandOver {
 public:
  HandOver() : main_([this] { loop_.run(); }) {}
  ~HandOver() {
    loop_.quit(0);
    main_.join();
  }

  // Milliseconds for kCalls hand-overs.
  double round_ms() {
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      std::promise<std::string> answer;
      std::future<std::string> reply = answer.get_future();
      loop_.post([&answer] { answer.set_value("\"windows\""); });
      benchmark::DoNotOptimize(reply.get());
    }
    return since_ms(start);
  }

 private:
  shell::MainLoop loop_;
  std::thread main_;
};

constexpr std::string_view kMain[] = {"main"};
const shell::Grant kGrant[] = {{shell::ExecutionContext::kLocal, kMain, {}}};
const shell::AclEntry kAllow[] = {{"gateway_get_base_urls", kGrant}, {"host_os", kGrant}};

struct Totals {
  double baseline_ms = 0;
  double ours_ms = 0;
  bench::Ratios ratios;
};

// kRounds rounds of kCalls calls of `command` from the page, each waited for, alternating with
// rounds of the hand-over; nothing when a call fails.
std::optional<Totals> measure_rounds(std::string_view command, std::string_view expected) {
  async::Runtime runtime(2, 1);
  const lib::Dispatcher dispatcher(lib::command_table(), runtime);
  auto image = gateway::image_client_build(runtime.executor(), {});
  if (!image) return std::nullopt;
  auto state = std::make_shared<gateway::GatewayState>(runtime.executor(), std::move(*image),
                                                       gateway::ClientInjection{});
  shell::Builder builder;
  builder.manage(state);
  dispatcher.install(builder);
  const bench::HeadlessBench headless(builder, kAllow);
  const auto& page = headless.page;
  if (!page) return std::nullopt;

  HandOver hand_over;
  Totals totals;
  for (int round = 0; round < kRounds; ++round) {
    const double baseline_ms = hand_over.round_ms();
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      auto reply = page->invoke(std::string(command), shell::Payload::json("{}"));
      const shell::InvokeResponse response = reply.get();
      if (response.kind != shell::InvokeResponse::Kind::kOkJson || response.json_text != expected) {
        return std::nullopt;
      }
    }
    const double ours_ms = since_ms(start);
    totals.baseline_ms += baseline_ms;
    totals.ours_ms += ours_ms;
    totals.ratios.add(ours_ms / baseline_ms);
  }
  return totals;
}

void measure(benchmark::State& state, std::string_view command, std::string_view expected) {
  for (auto _ : state) {
    const auto totals = measure_rounds(command, expected);
    if (!totals) {
      state.SkipWithError("a call failed");
      return;
    }
    constexpr double kAll = double{kCalls} * kRounds;
    state.counters["baseline_calls_per_s"] = kAll / totals->baseline_ms * 1000;
    state.counters["calls_per_s"] = kAll / totals->ours_ms * 1000;
    totals->ratios.report(state);
  }
}

// Goal: at most 2.
void BM_SyncCommand(benchmark::State& state) { measure(state, "host_os", "\"windows\""); }
// Goal: at most 3.
void BM_AsyncCommand(benchmark::State& state) { measure(state, "gateway_get_base_urls", "null"); }

BENCHMARK(BM_SyncCommand)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AsyncCommand)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tessary::bench::run_benchmarks_on_one_cpu(argc, argv); }
