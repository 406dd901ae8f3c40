// Sequential GETs over one kept-alive TLS connection to the fake service: the client (multi
// handle driven by Asio, coroutine API) against one reused libcurl easy handle doing the same.
// Both sides and the service run on one CPU and are timed in the process's CPU time: which of
// their threads shared a CPU, and what else the machine ran, decided wall-time ratios.

#include <algorithm>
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

// Each side keeps its connection for the whole run, and the two take turns in short batches:
// the conditions a batch meets (what else the machine runs) are nearly those of its neighbour.
constexpr int kRequestsABatch = 200;
constexpr int kRounds = 41;
const std::string kBody(512, 'b');

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One reused libcurl easy handle.
class Baseline {
 public:
  explicit Baseline(const test::FakeService& service)
      : easy_(curl_easy_init()),
        url_(service.url("/bench")),
        ca_{const_cast<char*>(service.ca_pem().data()), service.ca_pem().size(), CURL_BLOB_NOCOPY} {
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &ca_);
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
  }
  ~Baseline() { curl_easy_cleanup(easy_); }
  Baseline(const Baseline&) = delete;
  Baseline& operator=(const Baseline&) = delete;

  // Process CPU milliseconds for `count` GETs; -1 on a failure.
  double batch_ms(int count) {
    const double start = bench::process_cpu_seconds();
    for (int i = 0; i < count; ++i) {
      body_.clear();
      if (curl_easy_perform(easy_) != CURLE_OK || body_.size() != kBody.size()) return -1;
    }
    return (bench::process_cpu_seconds() - start) * 1e3;
  }

 private:
  CURL* easy_;
  std::string url_;
  curl_blob ca_;
  std::string body_;
};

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

// Our client on an io_context run by the calling thread.
class Ours {
 public:
  explicit Ours(const test::FakeService& service)
      : client_(std::make_unique<net::http::Client>(
            io_.get_executor(), net::http::request_client_profile(),
            net::http::ClientInjections{.ca_pem = service.ca_pem()})),
        url_(service.url("/bench")) {}
  ~Ours() {
    // Ended on its own thread, inside the loop, as the client expects; its lazily re-armed
    // timers go with it.
    boost::asio::co_spawn(
        io_,
        [this]() -> boost::asio::awaitable<void> {
          client_.reset();
          co_return;
        },
        boost::asio::detached);
    io_.restart();
    io_.run();
  }
  Ours(const Ours&) = delete;
  Ours& operator=(const Ours&) = delete;

  // As Baseline::batch_ms.
  double batch_ms(int count) {
    bool done = false;
    bool ok = false;
    const double start = bench::process_cpu_seconds();
    boost::asio::co_spawn(
        io_,
        [&]() -> boost::asio::awaitable<void> {
          ok = co_await client_requests(*client_, url_, count);
          done = true;
        },
        boost::asio::detached);
    while (!done && io_.run_one() > 0) {
    }
    const double elapsed = (bench::process_cpu_seconds() - start) * 1e3;
    return done && ok ? elapsed : -1;
  }

 private:
  boost::asio::io_context io_{1};
  std::unique_ptr<net::http::Client> client_;
  std::string url_;
};

void BM_SequentialGetsOverTls(benchmark::State& state) {
  auto started = test::FakeService::start({.tls = true});
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  test::FakeService& service = **started;
  service.add_route(test::RouteMatch::exact("GET", "/bench"), test::Reply::text(200, kBody));
  for (auto _ : state) {
    Baseline baseline_side(service);
    Ours our_side(service);
    // Connected, outside the timing.
    if (baseline_side.batch_ms(1) <= 0 || our_side.batch_ms(1) <= 0) {
      state.SkipWithError("a request failed");
      return;
    }
    // Alternating batches; the ratio is the median of the rounds' ratios.
    double baseline = 0;
    double ours = 0;
    const bench::Ratios ratios = bench::interleaved_time_ratios(
        kRounds,
        [&] {
          const double b = baseline_side.batch_ms(kRequestsABatch);
          baseline += b;
          return b;
        },
        [&] {
          const double o = our_side.batch_ms(kRequestsABatch);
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

int main(int argc, char** argv) { return tessary::bench::run_benchmarks_on_one_cpu(argc, argv); }
