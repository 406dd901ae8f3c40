// A first cad_pack_ready of a 256 MiB pack (four files of 64 MiB) from the fake service over
// TLS into an empty data folder, against curl fetching the same files into that folder plus
// sha256sum over them, both in wall time. Eleven rounds of one install then one fetch and hash;
// the benchmark is not pinned to one CPU, as each side's client runs beside the service's
// threads. ratio = our time / the baseline's (goal: at most 1.3): the median of the rounds'
// ratios, with "ratio_spread" beside it; the time counters are medians.
//
// The folders live on the memory filesystem where it has room for both sides' files. On a disk
// the times follow the disk rather than the code (each round frees 512 MiB there, which a disk
// mounted with discard hands back to its host), and only our install waits for its writes to
// reach the disk.

#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/async/runtime.hpp"
#include "bench/support/bench_app.hpp"
#include "bench/support/bench_main.hpp"
#include "bench/support/bench_rounds.hpp"
#include "cad_pack/pack_spec.hpp"
#include "crypto/hash.hpp"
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

constexpr std::size_t kFileSize = std::size_t{64} << 20;
constexpr int kFiles = 4;
// Most of the baseline is sha256sum, one thread on whichever CPU it lands on, so it swings with
// the speed of that CPU more than ours does.
constexpr int kRounds = 11;

double last_ratio = 0;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr std::string_view kMain[] = {"main"};
const shell::Grant kGrant[] = {{shell::ExecutionContext::kLocal, kMain, {}}};
const shell::AclEntry kAllow[] = {{"cad_pack_ready", kGrant}};

// Milliseconds for curl to fetch every file into `folder` and sha256sum to hash them; -1 on
// failure.
double baseline_ms(const test::FakeService& service, const std::string& digest,
                   const fs::path& folder) {
  std::string fetch = "curl -sS --fail --noproxy '*' --cacert " + quoted(service.ca_file());
  std::string hash = "sha256sum";
  for (int i = 0; i < kFiles; ++i) {
    const fs::path out = folder / ("part" + std::to_string(i) + ".bin");
    fetch += " -o " + quoted(out.string()) + " " +
             quoted(service.url("/cad-pack/" + digest + "/part" + std::to_string(i) + ".bin"));
    hash += " " + quoted(out.string());
  }
  const std::string command = fetch + " && " + hash + " > /dev/null";
  const auto start = Clock::now();
  const int rc = std::system(command.c_str());
  const double elapsed = ms_since(start);
  std::error_code ec;
  fs::remove_all(folder, ec);
  return rc == 0 ? elapsed : -1;
}

// Milliseconds from the call to its answer, the data folder empty; -1 on failure.
double install_ms(const test::FakeService& service, const std::string& digest,
                  const fs::path& data_folder) {
  std::error_code ec;
  fs::remove_all(data_folder, ec);
  async::Runtime runtime;
  const lib::Dispatcher dispatcher(lib::command_table(), runtime);
  cad_pack::PackSetConfig config{service.origin(), digest, std::string(64, 'b')};
  config.client.injections.ca_pem = service.ca_pem();
  shell::Builder builder;
  builder.manage(std::make_shared<cad_pack::PackSet>(config));
  dispatcher.install(builder);
  const bench::HeadlessBench headless(builder, kAllow);
  const auto& page = headless.page;
  if (!page) return -1;
  const auto start = Clock::now();
  auto answer =
      page->invoke("cad_pack_ready", shell::Payload::json(R"({"onProgress":"__CHANNEL__:1"})"));
  if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return -1;
  const double elapsed = ms_since(start);
  return answer.get().ok() ? elapsed : -1;
}

// Where the benchmark's folders go: /dev/shm when it has room for both sides' files with room to
// spare, the temporary folder otherwise.
fs::path folders_base() {
  const fs::path memory = "/dev/shm";
  struct statvfs space {};
  const std::uint64_t needed = std::uint64_t{4} * kFiles * kFileSize;
  if (::statvfs(memory.c_str(), &space) == 0 &&
      std::uint64_t{space.f_bavail} * space.f_frsize >= needed) {
    return memory;
  }
  return fs::temp_directory_path();
}

void BM_PackInstall(benchmark::State& state) {
  const fs::path root = folders_base() / ("pack-install-bench-" + std::to_string(getpid()));
  fs::create_directories(root);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  const fs::path data_folder = root / "data" / "app.tessary.bench";

  auto started = test::FakeService::start({.tls = true});
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  test::FakeService& service = **started;
  std::vector<std::shared_ptr<const std::string>> parts;
  std::string manifest = R"({"api":1,"files":[)";
  for (int i = 0; i < kFiles; ++i) {
    auto bytes = std::make_shared<std::string>(kFileSize, '\0');
    for (std::size_t j = 0; j < bytes->size(); ++j) {
      (*bytes)[j] = static_cast<char>((j + i) * 2654435761u >> 24);
    }
    if (i > 0) manifest += ',';
    manifest += R"({"path":"part)" + std::to_string(i) + R"(.bin","size":)" +
                std::to_string(kFileSize) + R"(,"sha256":")" +
                crypto::sha256_hex(crypto::as_bytes(*bytes)) + "\"}";
    parts.push_back(std::move(bytes));
  }
  manifest += "]}";
  const std::string digest = crypto::sha256_hex(crypto::as_bytes(manifest));
  auto route = [&](const std::string& path, std::shared_ptr<const std::string> bytes) {
    test::RangedBytes ranged;
    ranged.data = std::move(bytes);
    service.add_route(test::RouteMatch::exact("GET", "/cad-pack/" + digest + "/" + path),
                      std::move(ranged));
  };
  route("manifest.json", std::make_shared<const std::string>(manifest));
  for (int i = 0; i < kFiles; ++i) route("part" + std::to_string(i) + ".bin", parts[i]);

  bench::TimedRounds rounds;
  for (auto _ : state) {
    const double ours = install_ms(service, digest, data_folder);
    std::error_code ec;
    const fs::path curl_folder = root / "curl";
    fs::create_directories(curl_folder, ec);
    const double baseline = baseline_ms(service, digest, curl_folder);
    if (baseline <= 0 || ours <= 0) {
      state.SkipWithError("an install or a download failed");
      break;
    }
    rounds.add(ours, baseline, ours / baseline);
  }
  if (!rounds.ratios.empty()) {
    rounds.report(state, "pack_install_ms", "curl_sha256sum_ms");  // ratio's goal: at most 1.3
    last_ratio = rounds.ratios.median();
  }
  service.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_PackInstall)->Iterations(kRounds)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tessary::bench::run_benchmarks(argc, argv, last_ratio); }
