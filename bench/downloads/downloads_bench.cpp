// A 256 MiB conversation file over TLS from the fake service through chat_download_file with a
// progress channel (dispatcher, request client, progress messages, the raw-bytes reply), against
// one libcurl easy handle reading the same body into one vector. The ratio is our throughput
// over the baseline's: the median of 21 alternating rounds, with "ratio_spread" beside it.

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
#include "bench/support/bench_rounds.hpp"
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

constexpr std::size_t kBodyBytes = std::size_t{256} << 20;
constexpr int kRounds = 21;
constexpr std::string_view kPath = "/v2/conversations/c/files/f/download";

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  auto* bytes = static_cast<std::vector<std::uint8_t>*>(out);
  bytes->insert(bytes->end(), data, data + size * count);
  return size * count;
}

// Milliseconds for one GET of the body into a vector; -1 on a failure.
double baseline_ms(const test::FakeService& service) {
  CURL* easy = curl_easy_init();
  curl_slist* connect_to = bench::fake_service_curl_aim(easy, service, kPath);
  std::vector<std::uint8_t> body;
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  const auto start = Clock::now();
  const bool ok = curl_easy_perform(easy) == CURLE_OK && body.size() == kBodyBytes;
  const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  curl_easy_cleanup(easy);
  curl_slist_free_all(connect_to);
  return ok ? elapsed : -1;
}

constexpr std::string_view kMain[] = {"main"};
const shell::Grant kGrant[] = {{shell::ExecutionContext::kLocal, kMain, {}}};
const shell::AclEntry kAllow[] = {
    {"chat_download_file", kGrant}, {"gateway_init", kGrant}, {"gateway_set_auth", kGrant}};

bool answered_null(std::future<shell::InvokeResponse> future) {
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return false;
  const auto response = future.get();
  return response.kind == shell::InvokeResponse::Kind::kOkJson && response.json_text == "null";
}

// Milliseconds for one chat_download_file call from the page; -1 on a failure.
double download_ms(const test::FakeService& service) {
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
    bool ok = answered_null(page->invoke("gateway_init", shell::Payload::json(init))) &&
              answered_null(
                  page->invoke("gateway_set_auth", shell::Payload::json(R"({"token":"bench"})")));
    if (!ok) return -1;
    const std::string call = R"({"conversationId":"c","fileId":"f","onProgress":"__CHANNEL__:1"})";
    const auto start = Clock::now();
    auto future = page->invoke("chat_download_file", shell::Payload::json(call));
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return -1;
    const auto response = future.get();
    const auto end = Clock::now();
    if (response.kind != shell::InvokeResponse::Kind::kOkBytes ||
        response.bytes.size() != kBodyBytes) {
      return -1;
    }
    elapsed = std::chrono::duration<double, std::milli>(end - start).count();
  }
  state.reset();
  return elapsed;
}

void BM_DownloadWithProgressOverTls(benchmark::State& state) {
  test::FakeServiceOptions options;
  options.tls = true;
  options.extra_names = {std::string(config::kApiHost), std::string(config::kAuthHost)};
  auto started = test::FakeService::start(std::move(options));
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  test::FakeService& service = **started;
  service.add_route(test::RouteMatch::exact("GET", std::string(kPath)),
                    test::Reply::text(200, std::string(kBodyBytes, 'd'), "application/pdf"));
  // Single downloads of the two sides alternate, so both see the same machine; the ratio is the
  // median of the rounds' ratios, with their spread beside it.
  bench::Ratios ratios;
  double baseline_sum = 0;
  double ours_sum = 0;
  int rounds = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const double baseline = baseline_ms(service);
      const double ours = download_ms(service);
      if (baseline <= 0 || ours <= 0) {
        state.SkipWithError("a download failed");
        return;
      }
      baseline_sum += baseline;
      ours_sum += ours;
      ++rounds;
      ratios.add(baseline / ours);
    }
  }
  state.counters["baseline_ms"] = baseline_sum / rounds;
  state.counters["download_ms"] = ours_sum / rounds;
  ratios.report(state);  // our throughput over curl's; goal: at least 0.8
}
BENCHMARK(BM_DownloadWithProgressOverTls)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
