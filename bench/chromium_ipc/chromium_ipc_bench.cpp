// 400 host_os calls from the page over each carriage against 400 page fetches of an empty
// intercepted response in the same round, timed inside the page. ratio = carriage / fetches.
// And the menu-bar window's small calls while "main" uploads 32 MiB bodies over and over,
// against the same calls with "main" idle. ratio = beside the uploads / idle.
// Each ratio is the median of rounds that run the two sides one after the other, with its
// spread beside it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bench/support/bench_rounds.hpp"
#include "lib/app_run.hpp"
#include "shell/app.hpp"
#include "shell/chromium/chromium_backend.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tessary::shell::chromium::ChromiumBackend;

constexpr int kCalls = 400;

// The application on a headless browser, started once for the whole program.
struct Browser {
  Browser() {
    profile = fs::temp_directory_path() / fmt::format("tessary-chromium-bench-{}", ::getpid());
    fs::remove_all(profile);
    auto owned = std::make_unique<ChromiumBackend>(tessary::shell::chromium::ChromiumOptions{
        .executable = "/usr/bin/chromium", .user_data_dir = profile, .headless = true});
    backend = owned.get();
    std::promise<tessary::shell::App> built;
    auto app_future = built.get_future();
    loop = std::thread([owned = std::move(owned), &built]() mutable {
      tessary::lib::app_run_on(std::move(owned),
                               [&built](tessary::shell::App& app) { built.set_value(app); });
    });
    app = app_future.get();
    // The first document may be loaded twice; ask until the page side answers.
    for (int i = 0; i < 5 && !ready; ++i) {
      ready = eval(
                  "new Promise(r => { const t = () => (window.__TESSARY_SHELL__ && "
                  "document.getElementById('app').dataset.ready === 'done') ? r(true) : "
                  "setTimeout(t, 20); t(); })") == "true";
    }
  }
  ~Browser() {
    app->exit(0);
    loop.join();
    fs::remove_all(profile);
  }

  std::string eval(const std::string& expression, const std::string& label = "main") {
    auto result = backend->evaluate(label, expression);
    if (result.wait_for(120s) != std::future_status::ready) return "error: no answer";
    auto value = result.get();
    return value ? *value : "error: " + value.error();
  }

  // Milliseconds `label`'s page takes for `calls` sequential awaits of `call`.
  double page_ms(const std::string& call, const std::string& label = "main", int calls = kCalls) {
    std::string text = eval(fmt::format("(async () => {{ const t0 = performance.now(); for (let i "
                                        "= 0; i < {}; i++) {{ await {}; "
                                        "}} return performance.now() - t0; }})()",
                                        calls, call),
                            label);
    auto value = nlohmann::json::parse(text, nullptr, false);
    return value.is_number() ? value.get<double>() : -1;
  }

  fs::path profile;
  ChromiumBackend* backend = nullptr;
  std::optional<tessary::shell::App> app;
  std::thread loop;
  bool ready = false;
};

Browser& browser() {
  static Browser instance;
  return instance;
}

// An empty intercepted response: the raw carriage answers a GET with 405 and no body.
constexpr char kBaseline[] = "fetch('http://ipc.localhost/bench').then(r => r.arrayBuffer())";

void run(benchmark::State& state, const std::string& call) {
  Browser& b = browser();
  if (!b.ready) {
    state.SkipWithError("the browser or the page did not come up");
    return;
  }
  tessary::bench::Ratios ratios;
  for (auto _ : state) {
    const double baseline = b.page_ms(kBaseline);
    const double ours = b.page_ms(call);
    if (ours <= 0 || baseline <= 0) {
      state.SkipWithError("a page loop failed");
      return;
    }
    ratios.add(ours / baseline);
  }
  ratios.report(state);
}

void BM_BindingCarriage(benchmark::State& state) {
  run(state, "__TESSARY_SHELL__.invoke('host_os', {})");
}

void BM_RawCarriage(benchmark::State& state) {
  run(state, "__TESSARY_SHELL__.invoke('host_os', {}, {headers: {'x-bench': '1'}})");
}

// The menu-bar window may not call host_os: its refusal still goes the whole way and back.
constexpr char kSmallCall[] = "__TESSARY_SHELL__.invoke('host_os', {}).catch(() => 0)";
constexpr int kSmallCalls = 300;

void BM_SmallCallsBesideALargeUpload(benchmark::State& state) {
  Browser& b = browser();
  if (!b.ready || b.eval("new Promise(r => { const t = () => window.__TESSARY_SHELL__ ? r(true) "
                         ": setTimeout(t, 20); t(); })",
                         "menubar") != "true") {
    state.SkipWithError("the browser or the pages did not come up");
    return;
  }
  tessary::bench::Ratios ratios;
  int uploads = 0;
  for (auto _ : state) {
    const double idle = b.page_ms(kSmallCall, "menubar", kSmallCalls);
    b.eval(
        "window.uploading = true, window.uploads = 0, (async () => { const body = new "
        "Uint8Array(32 << 20); while (window.uploading) { await "
        "__TESSARY_SHELL__.invoke('ipc_raw_body_probe', body); ++window.uploads; } })(), true");
    const double beside = b.page_ms(kSmallCall, "menubar", kSmallCalls);
    uploads += std::atoi(b.eval("window.uploading = false, window.uploads").c_str());
    if (idle <= 0 || beside <= 0) {
      state.SkipWithError("a page loop failed");
      return;
    }
    ratios.add(beside / idle);
  }
  ratios.report(state);
  state.counters["uploads"] = uploads;
}

}  // namespace

BENCHMARK(BM_SmallCallsBesideALargeUpload)->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindingCarriage)->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawCarriage)->Iterations(9)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
