// Sequential GETs over one kept-alive TLS connection to the fake service: the client (multi
// handle driven by Asio, coroutine API) against one reused libcurl easy handle doing the same.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/support/bench_rounds.hpp"
#include "net/http/client.hpp"
#include "support/fake_service/fake_service.hpp"

namespace {

using namespace tessary;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 2000;
constexpr int kRounds = 9;
const std::string kBody(512, 'b');

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Milliseconds for kRequests GETs with one reused easy handle; -1 on a failure.
double baseline_ms(const test::FakeService& service) {
  CURL* easy = curl_easy_init();
  const std::string url = service.url("/bench");
  std::string body;
  curl_blob ca{const_cast<char*>(service.ca_pem().data()), service.ca_pem().size(),
               CURL_BLOB_NOCOPY};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  bool ok = curl_easy_perform(easy) == CURLE_OK;  // connect outside the timing
  const auto start = Clock::now();
  for (int i = 0; ok && i < kRequests; ++i) {
    body.clear();
    ok = curl_easy_perform(easy) == CURLE_OK && body.size() == kBody.size();
  }
  const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  curl_easy_cleanup(easy);
  return ok ? elapsed : -1;
}

boost::asio::awaitable<bool> client_requests(net::http::Client& client, std::string url,
                                             int count) {
  for (int i = 0; i < count; ++i) {
    net::http::Request request;
    request.url = url;
    auto response = co_await client.send(std::move(request));
    if (!response) co_return false;
    auto body = co_await response->read_all(1 << 20);
    if (!body || body->size() != kBody.size()) co_return false;
  }
  co_return true;
}

double client_ms(const test::FakeService& service) {
  boost::asio::io_context ioc(1);
  double elapsed = -1;
  auto client =
      std::make_unique<net::http::Client>(ioc.get_executor(), net::http::request_client_profile(),
                                          net::http::ClientInjections{.ca_pem = service.ca_pem()});
  const std::string url = service.url("/bench");
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        if (co_await client_requests(*client, url, 1)) {  // connect outside the timing
          const auto start = Clock::now();
          if (co_await client_requests(*client, url, kRequests)) {
            elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
          }
        }
        // The client's lazily re-armed timers would keep run() busy until they expire.
        client.reset();
      },
      boost::asio::detached);
  ioc.run();
  return elapsed;
}

void BM_SequentialGetsOverTls(benchmark::State& state) {
  auto started = test::FakeService::start({.tls = true});
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  test::FakeService& service = **started;
  service.add_route(test::RouteMatch::exact("GET", "/bench"), test::Reply::text(200, kBody));
  for (auto _ : state) {
    // Alternating rounds; the ratio is the median of the rounds' ratios.
    double baseline = 0;
    double ours = 0;
    const bench::Ratios ratios = bench::interleaved_time_ratios(
        kRounds,
        [&] {
          const double b = baseline_ms(service);
          baseline += b;
          return b;
        },
        [&] {
          const double o = client_ms(service);
          ours += o;
          return o;
        });
    if (ratios.empty()) {
      state.SkipWithError("a request failed");
      return;
    }
    state.counters["baseline_ms"] = baseline / kRounds;
    state.counters["client_ms"] = ours / kRounds;
    ratios.report(state);  // goal: at most 1.3
  }
}
BENCHMARK(BM_SequentialGetsOverTls)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
