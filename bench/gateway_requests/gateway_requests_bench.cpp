// Sequential gateway_request calls from a page through the dispatcher (argument decoding, state
// lookup, locks, headers, JSON check) to the fake service over one kept-alive TLS connection,
// against one reused libcurl easy handle doing the same GETs (with the header lines the gateway
// sent, so that the service and TLS carry the same bytes on every side), in alternating rounds.
// Counters: "baseline_ms" and "gateway_ms" a call, "..._cpu_ms" the CPU time of all threads a call
// (where the wall time is waiting rather than work), "ratio" the median of the rounds' ours /
// baseline, "ratio_min" and "ratio_max" their spread.
//
// A third side measures the floor of any design in which the page does not do the request on
// its own thread: the same easy handle driven by another thread, to which each GET is handed
// and whose answer is waited for on a future, as the page waits for its reply (the same timed
// wait). "floor_ms" is its
// time a call and "floor_ratio" floor / baseline (a median over the rounds): the part of "ratio"
// that the one hand-over each way costs on this machine, whatever happens between them.
// "over_floor" is the median of the rounds' ours / floor.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "base/async/runtime.hpp"
#include "bench/support/bench_app.hpp"
#include "bench/support/bench_curl.hpp"
#include "bench/support/bench_gateway.hpp"
#include "config/deployment.hpp"
#include "gateway/gateway_clients.hpp"
#include "gateway/gateway_state.hpp"
#include "lib/dispatcher.hpp"
#include "net/http/header.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/headless/headless_page.hpp"
#include "shell/headless/loop_thread.hpp"
#include "shell/main_loop.hpp"
#include "support/fake_service/fake_service.hpp"

namespace {

using namespace tessary;
using Clock = std::chrono::steady_clock;

// Calls per round; the two sides alternate round by round, so both see the same machine.
constexpr int kCalls = 200;
constexpr int kRounds = 15;
const std::string kBody = R"({"data":")" + std::string(500, 'b') + R"("})";

double since_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the whole process (every thread, the fake service's included), in milliseconds.
double process_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The answer of a call, waited for at most 30 s, or nothing. Both the page's calls and the handed
// GETs wait this way, so that the one wait costs the same on either side.
template <class T>
std::optional<T> reply_within(std::future<T>& reply) {
  if (reply.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
  return reply.get();
}

// One reused easy handle doing the GETs.
class CurlSide {
 public:
  explicit CurlSide(const test::FakeService& service)
      : easy_(curl_easy_init()),
        connect_to_(bench::fake_service_curl_aim(easy_, service, "/bench")) {
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
  }
  ~CurlSide() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(connect_to_);
    curl_slist_free_all(headers_);
  }
  CurlSide(const CurlSide&) = delete;
  CurlSide& operator=(const CurlSide&) = delete;

  // Sends these header lines (but Host, which the URL gives) in place of libcurl's own.
  void send_headers(const std::vector<test::Header>& headers) {
    for (const test::Header& header : headers) {
      if (net::http::same_header_name(header.name, "host")) continue;
      headers_ = curl_slist_append(headers_, (header.name + ": " + header.value).c_str());
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  }

  bool get() {
    body_.clear();
    return curl_easy_perform(easy_) == CURLE_OK && body_ == kBody;
  }

 private:
  CURL* easy_;
  curl_slist* connect_to_;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

// Runs each GET of a CurlSide on a thread of its own, handed over through a main loop's queue and
// answered on a future.
class HandedCurl {
 public:
  explicit HandedCurl(CurlSide& curl) : curl_(curl), thread_([this] { loop_.run(); }) {}
  ~HandedCurl() {
    loop_.quit(0);
    thread_.join();
  }
  HandedCurl(const HandedCurl&) = delete;
  HandedCurl& operator=(const HandedCurl&) = delete;

  bool get() {
    std::promise<bool> answer;
    std::future<bool> reply = answer.get_future();
    loop_.post([this, &answer] { answer.set_value(curl_.get()); });
    if (const auto ok = reply_within(reply)) return *ok;
    reply.wait();  // `answer` lives on this stack until the thread has set it
    return false;
  }

 private:
  CurlSide& curl_;
  shell::MainLoop loop_;
  std::thread thread_;
};

constexpr std::string_view kMain[] = {"main"};
const shell::Grant kGrant[] = {{shell::ExecutionContext::kLocal, kMain, {}}};
const shell::AclEntry kAllow[] = {{"gateway_init", kGrant}, {"gateway_request", kGrant}};

bool answered_ok(std::future<shell::InvokeResponse> future, std::string_view expected) {
  const auto response = reply_within(future);
  return response && response->kind == shell::InvokeResponse::Kind::kOkJson &&
         response->json_text == expected;
}

struct Totals {
  double baseline_ms = 0;
  double ours_ms = 0;
  double baseline_cpu_ms = 0;
  double ours_cpu_ms = 0;
  double floor_ms = 0;
  // Each round's ours / baseline, floor / baseline and ours / floor.
  std::vector<double> ratios;
  std::vector<double> floor_ratios;
  std::vector<double> over_floor;
};

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// kRounds rounds of kCalls gateway_request calls from the page, alternating with rounds of as
// many GETs on the easy handle; both connect before the timing. Nothing when a call fails.
std::optional<Totals> measure_rounds(const test::FakeService& service) {
  async::Runtime runtime(2, 1);
  const lib::Dispatcher dispatcher(lib::command_table(), runtime);
  gateway::ClientInjection injection = bench::fake_service_injection(service);
  auto image = gateway::image_client_build(runtime.executor(), injection.clients);
  if (!image) return std::nullopt;
  auto state = std::make_shared<gateway::GatewayState>(runtime.executor(), std::move(*image),
                                                       std::move(injection));
  std::optional<Totals> totals;
  {
    shell::Builder builder;
    builder.manage(state);
    dispatcher.install(builder);
    const bench::HeadlessBench headless(builder, kAllow);
    const auto& page = headless.page;
    if (!page) return std::nullopt;
    CurlSide curl(service);
    HandedCurl handed(curl);

    const std::string init = bench::gateway_init_args(service.port());
    const std::string call = R"({"host":"api","method":"GET","path":"/bench"})";
    const auto request = [&] {
      return answered_ok(page->invoke("gateway_request", shell::Payload::json(call)), kBody);
    };
    bool ok =
        answered_ok(page->invoke("gateway_init", shell::Payload::json(init)), "null") && request();
    if (ok) curl.send_headers(service.requests().back().headers);
    ok = ok && curl.get();
    Totals sums;
    for (int round = 0; ok && round < kRounds; ++round) {
      auto start = Clock::now();
      double cpu = process_cpu_ms();
      for (int i = 0; ok && i < kCalls; ++i) ok = curl.get();
      const double baseline = since_ms(start);
      sums.baseline_cpu_ms += process_cpu_ms() - cpu;
      start = Clock::now();
      cpu = process_cpu_ms();
      for (int i = 0; ok && i < kCalls; ++i) ok = request();
      const double ours = since_ms(start);
      sums.ours_cpu_ms += process_cpu_ms() - cpu;
      start = Clock::now();
      for (int i = 0; ok && i < kCalls; ++i) ok = handed.get();
      const double floor = since_ms(start);
      sums.baseline_ms += baseline;
      sums.ours_ms += ours;
      sums.floor_ms += floor;
      sums.ratios.push_back(ours / baseline);
      sums.floor_ratios.push_back(floor / baseline);
      sums.over_floor.push_back(ours / floor);
    }
    if (ok) totals = sums;
  }
  state.reset();
  return totals;
}

void BM_GatewayRequestsOverTls(benchmark::State& state) {
  test::FakeServiceOptions options;
  options.tls = true;
  options.extra_names = {std::string(config::kApiHost), std::string(config::kAuthHost)};
  auto started = test::FakeService::start(std::move(options));
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  test::FakeService& service = **started;
  service.add_route(test::RouteMatch::exact("GET", "/bench"),
                    test::Reply::text(200, kBody, "application/json"));
  Totals all;
  for (auto _ : state) {
    const auto totals = measure_rounds(service);
    if (!totals) {
      state.SkipWithError("a request failed");
      return;
    }
    all.baseline_ms += totals->baseline_ms;
    all.ours_ms += totals->ours_ms;
    all.baseline_cpu_ms += totals->baseline_cpu_ms;
    all.ours_cpu_ms += totals->ours_cpu_ms;
    all.floor_ms += totals->floor_ms;
    for (auto [into, from] : {std::pair{&all.ratios, &totals->ratios},
                              std::pair{&all.floor_ratios, &totals->floor_ratios},
                              std::pair{&all.over_floor, &totals->over_floor}}) {
      into->insert(into->end(), from->begin(), from->end());
    }
  }
  const double calls = double{kCalls} * kRounds * static_cast<double>(state.iterations());
  state.counters["baseline_ms"] = all.baseline_ms / calls;  // a call
  state.counters["gateway_ms"] = all.ours_ms / calls;
  state.counters["baseline_cpu_ms"] = all.baseline_cpu_ms / calls;  // CPU of all threads
  state.counters["gateway_cpu_ms"] = all.ours_cpu_ms / calls;
  state.counters["floor_ms"] = all.floor_ms / calls;
  // Medians over the rounds, and the spread of the main one.
  state.counters["floor_ratio"] = median(all.floor_ratios);
  state.counters["over_floor"] = median(all.over_floor);  // goal: at most 1.3
  state.counters["ratio_min"] = *std::ranges::min_element(all.ratios);
  state.counters["ratio_max"] = *std::ranges::max_element(all.ratios);
  state.counters["ratio"] = median(all.ratios);
}
BENCHMARK(BM_GatewayRequestsOverTls)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
