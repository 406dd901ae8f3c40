// 400 host_os calls from the page over each carriage against 400 page fetches of an empty
// intercepted response in the same round, timed inside the page. ratio = carriage / fetches.
// And the menu-bar window's small calls while "main" uploads 32 MiB bodies over and over, for
// two whole uploads, against calls with "main" idle just before and after. ratio = beside the
// uploads / idle.
// Each ratio is the median of rounds that run the two sides one after the other, with its
// spread beside it. The beside ratio takes 41 rounds: its rounds lie 30-60 % apart however the
// browser's processes and ours are spread over the CPUs (the CPUs of a virtual machine run at
// speeds that differ and drift, and the uploads' load and the idle calls cannot run at the same
// moment), and over 15 the median moved by a tenth from run to run.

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
// Whole uploads a beside round spans: an upload's phases (the page handing over its body, the
// carriage, our side taking it) burden the small calls differently, so a round that caught a
// part of one measured where in that cadence it fell.
constexpr int kUploadsARound = 2;
// Idle calls before and after each beside round: their mean cancels a load that drifts over
// the round.
constexpr int kIdleCalls = 500;

// Starts `count` 32 MiB uploads from "main", one after the other, counting them in
// window.uploads; a failed upload ends them, its error in window.upload_error. The round's last
// upload is its last: one started after it would only hold up the idle calls that follow.
std::string uploads_start(int count) {
  return fmt::format(
      "window.uploading = true, window.uploads = 0, window.upload_error = null, window.upload_loop "
      "= (async () => {{ const body = new Uint8Array(32 << 20); while (window.uploading && "
      "window.uploads < {}) {{ await __TESSARY_SHELL__.invoke('ipc_raw_body_probe', body); "
      "++window.uploads; }} }})().catch(e => {{ window.upload_error = String(e); }}), true",
      count);
}

// Gives "true" once "main" has finished `count` uploads, the error once one failed.
std::string uploads_done(int count) {
  return fmt::format(
      "new Promise(r => {{ const t = () => window.upload_error !== null ? r(window.upload_error) "
      ": window.uploads >= {} ? r(true) : setTimeout(t, 1); t(); }})",
      count);
}

// Small calls from the menu-bar window, one after the other, until window.calling is false.
constexpr char kCallsStart[] =
    "window.calling = true, window.call_loop = (async () => { let calls = 0; const t0 = "
    "performance.now(); while (window.calling) { await __TESSARY_SHELL__.invoke('host_os', "
    "{}).catch(() => 0); ++calls; } return [calls, performance.now() - t0]; })(), true";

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
    const double idle_before_ms = b.page_ms(kSmallCall, "menubar", kIdleCalls) / kIdleCalls;
    // Beside: the small calls run from the end of a first upload to the end of the
    // kUploadsARound-th after it, so each round spans whole uploads.
    std::string failed;
    if (const std::string up = b.eval(uploads_start(1 + kUploadsARound)); up != "true") {
      failed = "start: " + up;
    }
    if (const std::string first = b.eval(uploads_done(1)); failed.empty() && first != "true") {
      failed = "first upload: " + first;
    }
    if (const std::string calls = b.eval(kCallsStart, "menubar");
        failed.empty() && calls != "true") {
      failed = "calls: " + calls;
    }
    if (const std::string rest = b.eval(uploads_done(1 + kUploadsARound));
        failed.empty() && rest != "true") {
      failed = "uploads: " + rest;
    }
    const std::string calls_text = b.eval("window.calling = false, window.call_loop", "menubar");
    const auto beside = nlohmann::json::parse(calls_text, nullptr, false);
    // The last upload ends before the idle round starts.
    uploads += std::atoi(
        b.eval("window.uploading = false, window.upload_loop.then(() => window.uploads)").c_str());
    if (failed.empty() && (!beside.is_array() || beside.size() != 2 || !beside[0].is_number() ||
                           !beside[1].is_number() || beside[0].get<int>() <= 0)) {
      failed = "calls: " + calls_text;
    }
    if (!failed.empty()) {
      state.SkipWithError(("a page loop failed: " + failed).c_str());
      return;
    }
    const double beside_ms = beside[1].get<double>() / beside[0].get<int>();
    const double idle_after_ms = b.page_ms(kSmallCall, "menubar", kIdleCalls) / kIdleCalls;
    if (idle_before_ms <= 0 || idle_after_ms <= 0) {
      state.SkipWithError("an idle page loop failed");
      return;
    }
    ratios.add(beside_ms / ((idle_before_ms + idle_after_ms) / 2));
  }
  ratios.report(state);
  state.counters["uploads"] = uploads;
}

}  // namespace

BENCHMARK(BM_SmallCallsBesideALargeUpload)->Iterations(41)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BindingCarriage)->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawCarriage)->Iterations(9)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
