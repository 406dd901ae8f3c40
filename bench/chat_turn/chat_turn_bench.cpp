// One chat turn of pre-rendered token events, served in 16 KiB writes, read by chat_stream from
// a page through the dispatcher (HTTP over TLS, the event buffer, frames, merging, JSON and the
// channel), against one libcurl easy handle reading the same body and doing nothing with it.
// ratio = our byte throughput / libcurl's: the median of 101 alternating rounds, with
// "ratio_spread" beside it. Both are wall time, which on a busy machine swings with where the
// threads land; "cpu_ratio" (with "cpu_ratio_spread") compares the CPU time the two clients
// spend on the body instead: libcurl's thread against the threads of our runtime, the fake
// service left out of both.

#include <time.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "base/async/runtime.hpp"
#include "bench/support/bench_app.hpp"
#include "bench/support/bench_curl.hpp"
#include "bench/support/bench_gateway.hpp"
#include "bench/support/bench_rounds.hpp"
#include "config/deployment.hpp"
#include "gateway/gateway_clients.hpp"
#include "gateway/gateway_state.hpp"
#include "lib/dispatcher.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/headless/headless_page.hpp"
#include "shell/headless/loop_thread.hpp"
#include "sse/stream_registries.hpp"
#include "support/fake_service/fake_service.hpp"

namespace {

using namespace tessary;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 50'000;
constexpr int kRounds = 101;
constexpr std::size_t kWrite = 16 * 1024;
constexpr std::string_view kTurnPath = "/v2/assistant/turns";
constexpr std::string_view kTurnBody = R"({"text":"hi","conversationId":"c1"})";

// The turn's answer: kEvents token events and a done event.
std::string turn_events() {
  std::string out;
  for (int i = 0; i < kEvents; ++i) {
    out += "id: " + std::to_string(i) +
           "\ndata: {\"kind\":\"token\",\"data\":{\"payload\":{\"text\":\"tok" + std::to_string(i) +
           " \"}}}\n\n";
  }
  out += "data: {\"kind\":\"done\",\"data\":{\"payload\":{}}}\n\n";
  return out;
}

// The CPU seconds of this process's threads whose name starts with "tessary-": the runtime's
// workers and its blocking pool, which do all of our client's work.
double runtime_cpu_seconds() {
  double total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (!name.starts_with("tessary-")) continue;
    const auto tid = static_cast<clockid_t>(std::stol(task.path().filename().string()));
    // A thread's own CPU clock, as the C library makes it for pthread_getcpuclockid.
    const clockid_t clock = (~tid << 3) | 6;
    timespec used{};
    if (clock_gettime(clock, &used) == 0) {
      total += static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
    }
  }
  return total;
}

std::size_t count_bytes(char*, std::size_t size, std::size_t count, void* out) {
  *static_cast<std::size_t*>(out) += size * count;
  return size * count;
}

struct BaselineRun {
  double ms = -1;
  double cpu_ms = -1;
};

// Milliseconds for one POST of the turn read to its end, and the CPU time of the thread that
// read it; -1 on a failure.
BaselineRun baseline_ms(const test::FakeService& service, std::size_t expected_bytes) {
  CURL* easy = curl_easy_init();
  curl_slist* connect_to = bench::fake_service_curl_aim(easy, service, kTurnPath);
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  std::size_t received = 0;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kTurnBody.data());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, count_bytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
  bool ok = curl_easy_perform(easy) == CURLE_OK;  // connect outside the timing
  received = 0;
  const auto start = Clock::now();
  const double cpu_start = bench::thread_cpu_seconds();
  ok = ok && curl_easy_perform(easy) == CURLE_OK && received == expected_bytes;
  const double cpu = (bench::thread_cpu_seconds() - cpu_start) * 1e3;
  const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);
  if (!ok) return {};
  return {elapsed, cpu};
}

constexpr std::string_view kMain[] = {"main"};
const shell::Grant kGrant[] = {{shell::ExecutionContext::kLocal, kMain, {}}};
const shell::AclEntry kAllow[] = {
    {"chat_stream", kGrant}, {"gateway_init", kGrant}, {"gateway_set_auth", kGrant}};

bool answered_null(std::future<shell::InvokeResponse> future) {
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return false;
  const auto response = future.get();
  return response.kind == shell::InvokeResponse::Kind::kOkJson && response.json_text == "null";
}

struct TurnRun {
  double ms = -1;
  double cpu_ms = -1;
  std::size_t frames = 0;
};

// One warm-up turn, then one timed turn on a new channel.
TurnRun chat_turn_ms(const test::FakeService& service) {
  async::Runtime runtime(2, 1);
  const lib::Dispatcher dispatcher(lib::command_table(), runtime);
  gateway::ClientInjection injection = bench::fake_service_injection(service);
  auto image = gateway::image_client_build(runtime.executor(), injection.clients);
  if (!image) return {};
  auto state = std::make_shared<gateway::GatewayState>(runtime.executor(), std::move(*image),
                                                       std::move(injection));
  TurnRun run;
  {
    shell::Builder builder;
    builder.manage(state);
    builder.manage(std::make_shared<sse::ChatStreamRegistry>());
    dispatcher.install(builder);
    const bench::HeadlessBench headless(builder, kAllow);
    const auto& page = headless.page;
    if (!page) return {};

    const std::string init = bench::gateway_init_args(service.port());
    auto turn = [&](int channel) {
      const std::string args = R"({"body":)" + std::string(kTurnBody) +
                               R"(,"subId":"b","onFrame":"__CHANNEL__:)" + std::to_string(channel) +
                               "\"}";
      return page->invoke("chat_stream", shell::Payload::json(args));
    };
    bool ok =
        answered_null(page->invoke("gateway_init", shell::Payload::json(init))) &&
        answered_null(page->invoke("gateway_set_auth", shell::Payload::json(R"({"token":"t"})"))) &&
        answered_null(turn(1));
    const auto start = Clock::now();
    const double cpu_start = runtime_cpu_seconds();
    ok = ok && answered_null(turn(2));
    if (ok) {
      run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      run.cpu_ms = (runtime_cpu_seconds() - cpu_start) * 1e3;
      run.frames = page->channel_messages(2).size();
    }
  }
  state.reset();
  return run;
}

void BM_ChatTurnStream(benchmark::State& state) {
  test::FakeServiceOptions options;
  options.tls = true;
  options.extra_names = {std::string(config::kApiHost), std::string(config::kAuthHost)};
  auto started = test::FakeService::start(std::move(options));
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  test::FakeService& service = **started;
  const std::string events = turn_events();
  std::vector<test::BodyPiece> pieces;
  for (std::size_t at = 0; at < events.size(); at += kWrite) {
    pieces.push_back({events.substr(at, kWrite)});
  }
  test::Reply reply = test::Reply::chunks(200, std::move(pieces));
  reply.headers.push_back({"Content-Type", "text/event-stream"});
  service.add_route(test::RouteMatch::exact("POST", std::string(kTurnPath)), reply);

  // Single turns of the two sides alternate, so both see the same machine; the ratio is the
  // median of the rounds' ratios, with their spread beside it.
  bench::Ratios ratios;
  bench::Ratios cpu_ratios;
  double baseline_sum = 0;
  double ours_sum = 0;
  double baseline_cpu_sum = 0;
  double ours_cpu_sum = 0;
  std::size_t frames = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const BaselineRun curl = baseline_ms(service, events.size());
      const double baseline = curl.ms;
      const TurnRun ours = chat_turn_ms(service);
      if (baseline <= 0 || ours.ms <= 0 || ours.frames == 0 || curl.cpu_ms <= 0 ||
          ours.cpu_ms <= 0) {
        state.SkipWithError("a turn failed");
        return;
      }
      baseline_sum += baseline;
      ours_sum += ours.ms;
      frames = ours.frames;
      ratios.add(baseline / ours.ms);
      cpu_ratios.add(curl.cpu_ms / ours.cpu_ms);
      baseline_cpu_sum += curl.cpu_ms;
      ours_cpu_sum += ours.cpu_ms;
    }
  }
  const auto rounds = static_cast<double>(kRounds * state.iterations());
  const double turn_ms = ours_sum / rounds;
  state.counters["baseline_ms"] = baseline_sum / rounds;
  state.counters["turn_ms"] = turn_ms;
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["ns_per_event"] = turn_ms * 1e6 / kEvents;
  state.counters["turn_MB_per_s"] = static_cast<double>(events.size()) / 1e3 / turn_ms;
  state.counters["baseline_cpu_ms"] = baseline_cpu_sum / rounds;
  state.counters["turn_cpu_ms"] = ours_cpu_sum / rounds;
  cpu_ratios.report(state, "cpu_ratio");
  ratios.report(state);  // goal: at least 0.5
}
BENCHMARK(BM_ChatTurnStream)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
