// Sequential gateway_request calls from a page through the dispatcher (argument decoding, state
// lookup, locks, headers, JSON check) to the fake service over one kept-alive TLS connection,
// against one reused libcurl easy handle doing the same GETs.

#include <chrono>
#include <memory>
#include <string>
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
#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/headless/headless_page.hpp"
#include "shell/headless/loop_thread.hpp"
#include "support/fake_service/fake_service.hpp"

namespace {

using namespace tessary;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 2000;
const std::string kBody = R"({"data":")" + std::string(500, 'b') + R"("})";

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Milliseconds for kRequests GETs with one reused easy handle; -1 on a failure.
double baseline_ms(const test::FakeService& service) {
  CURL* easy = curl_easy_init();
  curl_slist* connect_to = bench::fake_service_curl_aim(easy, service, "/bench");
  std::string body;
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  bool ok = curl_easy_perform(easy) == CURLE_OK;  // connect outside the timing
  const auto start = Clock::now();
  for (int i = 0; ok && i < kRequests; ++i) {
    body.clear();
    ok = curl_easy_perform(easy) == CURLE_OK && body == kBody;
  }
  const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  curl_easy_cleanup(easy);
  curl_slist_free_all(connect_to);
  return ok ? elapsed : -1;
}

constexpr std::string_view kMain[] = {"main"};
const shell::Grant kGrant[] = {{shell::ExecutionContext::kLocal, kMain, {}}};
const shell::AclEntry kAllow[] = {{"gateway_init", kGrant}, {"gateway_request", kGrant}};

bool answered_ok(std::future<shell::InvokeResponse> future, std::string_view expected) {
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return false;
  const auto response = future.get();
  return response.kind == shell::InvokeResponse::Kind::kOkJson && response.json_text == expected;
}

// Milliseconds for kRequests gateway_request calls from the page; -1 on a failure.
double gateway_ms(const test::FakeService& service) {
  async::Runtime runtime(2, 1);
  const lib::Dispatcher dispatcher(lib::command_table(), runtime);
  gateway::ClientInjection injection = bench::fake_service_injection(service);
  auto image = gateway::image_client_build(runtime.executor(), injection.clients);
  if (!image) return -1;
  auto state = std::make_shared<gateway::GatewayState>(runtime.executor(), std::move(*image),
                                                       std::move(injection));
  double elapsed = -1;
  {
    shell::Builder builder;
    builder.manage(state);
    dispatcher.install(builder);
    const bench::HeadlessBench headless(builder, kAllow);
    const auto& page = headless.page;
    if (!page) return -1;

    const std::string init = bench::gateway_init_args(service.port());
    const std::string call = R"({"host":"api","method":"GET","path":"/bench"})";
    bool ok = answered_ok(page->invoke("gateway_init", shell::Payload::json(init)), "null") &&
              answered_ok(page->invoke("gateway_request", shell::Payload::json(call)), kBody);
    const auto start = Clock::now();
    for (int i = 0; ok && i < kRequests; ++i) {
      ok = answered_ok(page->invoke("gateway_request", shell::Payload::json(call)), kBody);
    }
    if (ok) elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  state.reset();
  return elapsed;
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
  for (auto _ : state) {
    const double baseline = baseline_ms(service);
    const double ours = gateway_ms(service);
    if (baseline <= 0 || ours <= 0) {
      state.SkipWithError("a request failed");
      return;
    }
    state.counters["baseline_ms"] = baseline;
    state.counters["gateway_ms"] = ours;
    state.counters["ratio"] = ours / baseline;  // goal: at most 1.3
  }
}
BENCHMARK(BM_GatewayRequestsOverTls)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
