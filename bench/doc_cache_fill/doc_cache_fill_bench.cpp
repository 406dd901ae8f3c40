// A cold doc_open of a 256 MiB document (a new cache, an empty folder) from a page until its
// progress says "done", against the curl command fetching the same URL whole into a file in the
// same folder. ratio = our time / curl's: the median of 21 alternating rounds, with
// "ratio_spread" beside it.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "base/async/runtime.hpp"
#include "bench/support/bench_app.hpp"
#include "bench/support/bench_gateway.hpp"
#include "bench/support/bench_main.hpp"
#include "bench/support/bench_rounds.hpp"
#include "config/deployment.hpp"
#include "doc_cache/doc_cache.hpp"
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
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double last_ratio = 0;

// Equals 268435456, the number written out in the "done" message that doc_open_ms waits for;
// change both together.
constexpr std::uint64_t kSize = std::uint64_t{256} << 20;
constexpr int kRounds = 21;
// The "bench" segment is the fileId that doc_open_ms asks for, so the two must agree.
constexpr std::string_view kPath = "/v2/artifacts/bench/content";

// Quotes for the shell; the text must not contain a single quote itself.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Milliseconds for the curl command to fetch the whole document into `folder`; -1 on failure.
double curl_ms(const test::FakeService& service, const fs::path& folder) {
  const std::string port = std::to_string(service.port());
  const fs::path out = folder / "curl.bin";
  // --connect-to sends the connection to the local service while the URL and the TLS check keep
  // the API host's name. --fail turns an HTTP error into a non-zero exit code.
  const std::string command =
      "curl -sS --fail --noproxy '*' --cacert " + quoted(service.ca_file()) + " --connect-to " +
      std::string(config::kApiHost) + ":" + port + ":127.0.0.1:" + port + " -o " +
      quoted(out.string()) + " " + quoted(bench::api_origin(service.port()) + std::string(kPath));
  const auto start = Clock::now();
  // The time includes starting a shell and the curl process.
  const int rc = std::system(command.c_str());
  const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::error_code ec;
  // A short file counts as a failure. If the size can't be read, file_size returns a value that
  // differs from kSize instead of throwing.
  const bool whole = rc == 0 && fs::file_size(out, ec) == kSize;
  fs::remove(out, ec);
  return whole ? elapsed : -1;
}

constexpr std::string_view kMain[] = {"main"};
const shell::Grant kGrant[] = {{shell::ExecutionContext::kLocal, kMain, {}}};
// Lists just the commands doc_open_ms invokes; a further command called there needs an entry here.
const shell::AclEntry kAllow[] = {
    {"doc_open", kGrant}, {"gateway_init", kGrant}, {"gateway_set_auth", kGrant}};

// Waits at most 60 seconds for a reply; a timeout and an error reply both give false.
bool answered(std::future<shell::InvokeResponse> future) {
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return false;
  return future.get().ok();
}

// Milliseconds from a cold doc_open to its "done" event; -1 on failure.
double doc_open_ms(const test::FakeService& service, const fs::path& cache_folder) {
  std::error_code ec;
  // Clears what earlier rounds left, before the clock starts. The runtime, state and cache below
  // are also new for each call, so nothing carries over in memory.
  fs::remove_all(cache_folder, ec);
  async::Runtime runtime;
  const lib::Dispatcher dispatcher(lib::command_table(), runtime);
  gateway::ClientInjection injection = bench::fake_service_injection(service);
  // Reads injection.clients, so it must come before the injection is moved into the state.
  auto image = gateway::image_client_build(runtime.executor(), injection.clients);
  if (!image) return -1;
  auto state = std::make_shared<gateway::GatewayState>(runtime.executor(), std::move(*image),
                                                       std::move(injection));
  auto cache = std::make_shared<doc_cache::DocCache>();
  double elapsed = -1;
  {
    // The builder and the page live in this inner block, so they are gone before the cache and the
    // state are released below.
    shell::Builder builder;
    builder.manage(state);
    builder.manage(cache);
    dispatcher.install(builder);
    const bench::HeadlessBench headless(builder, kAllow);
    const auto& page = headless.page;
    if (!page) return -1;
    // Setting up the gateway and its token happens before the clock starts, so it isn't measured.
    const std::string init = bench::gateway_init_args(service.port());
    if (!answered(page->invoke("gateway_init", shell::Payload::json(init))) ||
        !answered(page->invoke("gateway_set_auth", shell::Payload::json(R"({"token":"t"})")))) {
      return -1;
    }
    // The channel number at the end is the one the loop below reads with channel_messages(1).
    const std::string open =
        R"({"docRef":{"kind":"artifact","fileId":"bench"},"onProgress":"__CHANNEL__:1"})";
    // Compared as a whole string, so key order and spacing count as well as the numbers. If it
    // never matches, the loop runs into its time limit and the call returns -1.
    const std::string done = R"({"received":268435456,"total":268435456,"state":"done"})";
    const auto start = Clock::now();
    bool ok = answered(page->invoke("doc_open", shell::Payload::json(open)));
    // The reply to doc_open doesn't end the measurement; the loop polls the newest progress
    // message until it says done, mentions a failure, or 60 seconds have passed since the start.
    while (ok) {
      auto messages = page->channel_messages(1);
      if (!messages.empty() && messages.back().json_text == done) break;
      if (!messages.empty() && messages.back().json_text.find("failed") != std::string::npos) {
        ok = false;
      }
      if (Clock::now() - start > std::chrono::seconds(60)) ok = false;
      // Polling in steps of 1 ms can add about that much to the measured time.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (ok) elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  // Releases the cache, then the state, while the runtime whose executor the state was built on
  // still exists.
  cache.reset();
  state.reset();
  return elapsed;
}

void BM_DocCacheFill(benchmark::State& state) {
  // The process id keeps two runs at the same time out of each other's folders.
  const fs::path root = fs::temp_directory_path() / ("doc-cache-bench-" + std::to_string(getpid()));
  fs::create_directories(root);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  // Must be the folder the cache really fills under the XDG_CACHE_HOME set above; otherwise
  // doc_open_ms would clear the wrong one and later opens would not be cold.
  const fs::path cache_folder = root / "cache" / "app.tessary.bench" / "doc-cache";

  test::FakeServiceOptions options;
  options.tls = true;
  // Clients reach the service under these host names, so TLS has to accept it by them.
  options.extra_names = {std::string(config::kApiHost), std::string(config::kAuthHost)};
  auto started = test::FakeService::start(std::move(options));
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  test::FakeService& service = **started;
  auto data = std::make_shared<std::string>(kSize, '\0');
  // Keeps bits 24 to 31 of the product, so the content varies and is the same on every run: index
  // 0 gives 0, 1 gives 158 and 2 gives 60.
  for (std::size_t i = 0; i < data->size(); ++i)
    (*data)[i] = static_cast<char>(i * 2654435761u >> 24);
  test::RangedBytes ranged;
  ranged.data = data;
  service.add_route(test::RouteMatch::exact("GET", std::string(kPath)), std::move(ranged));

  // Single fills of the two sides alternate, so both see the same machine; the ratio is the
  // median of the rounds' ratios, with their spread beside it.
  bench::Ratios ratios;
  double ours_sum = 0;
  double baseline_sum = 0;
  int rounds = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const double ours = doc_open_ms(service, cache_folder);
      std::error_code ec;
      // doc_open_ms removed the folder and may have failed before it was made again; curl needs it
      // to write its file.
      fs::create_directories(cache_folder, ec);
      const double baseline = curl_ms(service, cache_folder);
      if (baseline <= 0 || ours <= 0) {
        state.SkipWithError("a download failed");
        break;
      }
      ours_sum += ours;
      baseline_sum += baseline;
      ++rounds;
      // A ratio of times, so above 1 means we are slower: 1100 ms against 1000 ms gives 1.1.
      ratios.add(ours / baseline);
    }
  }
  // With no finished round there is nothing to divide by and no median. The two times are means
  // while the ratio is a median, so it need not equal their quotient.
  if (!ratios.empty()) {
    state.counters["curl_ms"] = baseline_sum / rounds;
    state.counters["doc_open_ms"] = ours_sum / rounds;
    ratios.report(state);  // goal: about 1.0, at most 1.1
    last_ratio = ratios.median();
  }
  service.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
}
// One iteration already runs all the rounds; more would repeat the whole set.
BENCHMARK(BM_DocCacheFill)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tessary::bench::run_benchmarks(argc, argv, last_ratio); }
