// A token's 256 MiB file sent by upload_send_parts_run in 32 parts of 8 MiB (each part read and
// hashed, then streamed from a queue of pieces, up to three at once) to the fake service over
// TLS, against one libcurl PUT of the whole file to the same route. The service checks each
// body's digest in both. Fifteen rounds of one PUT then one send of the parts, in wall time; the
// benchmark is not pinned to one CPU, as ours sends parts side by side and the service runs on
// threads of its own. The "ratio" counter is our throughput over the baseline's (goal: at least
// 0.75): the median of the rounds' ratios, with "ratio_spread" beside it; the time counters are
// medians.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "bench/support/bench_curl.hpp"
#include "bench/support/bench_gateway.hpp"
#include "bench/support/bench_rounds.hpp"
#include "crypto/hash.hpp"
#include "gateway/gateway_commands.hpp"
#include "gateway/gateway_state.hpp"
#include "platform/headless/counting_power.hpp"
#include "support/fake_service/fake_service.hpp"
#include "uploads/send_parts.hpp"
#include "uploads/upload_manager.hpp"

namespace {

using namespace tessary;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFileBytes = std::uint64_t{256} << 20;
constexpr std::uint64_t kPartBytes = std::uint64_t{8} << 20;
constexpr std::uint32_t kParts = kFileBytes / kPartBytes;
constexpr int kRounds = 15;

// A file of varied bytes and its digest.
struct BenchFile {
  std::string path;
  std::string sha256;
};

BenchFile make_file() {
  BenchFile file{(std::filesystem::temp_directory_path() /
                  ("upload-parts-bench-" + std::to_string(::getpid()) + ".bin"))
                     .string(),
                 {}};
  std::vector<unsigned char> bytes(kFileBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
  }
  std::FILE* out = std::fopen(file.path.c_str(), "wb");
  if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
    if (out != nullptr) std::fclose(out);
    return {};
  }
  std::fclose(out);
  file.sha256 = crypto::sha256_hex(bytes);
  return file;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Milliseconds for one PUT of the whole file; -1 on a failure.
double baseline_ms(const test::FakeService& service, const BenchFile& file) {
  std::FILE* in = std::fopen(file.path.c_str(), "rb");
  if (in == nullptr) return -1;
  CURL* easy = curl_easy_init();
  curl_slist* connect_to =
      bench::fake_service_curl_aim(easy, service, "/v2/chat/attachments/uploads/a/parts/1");
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/octet-stream");
  headers = curl_slist_append(headers, ("x-content-sha256: " + file.sha256).c_str());
  headers = curl_slist_append(headers, "authorization: Bearer bench");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_READDATA, in);
  curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(kFileBytes));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  const auto start = Clock::now();
  long status = 0;
  const bool sent = curl_easy_perform(easy) == CURLE_OK;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  const double elapsed = ms_since(start);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);
  std::fclose(in);
  return sent && status == 200 ? elapsed : -1;
}

void BM_PartsOfATokenFileOverTls(benchmark::State& state) {
  const BenchFile file = make_file();
  if (file.path.empty()) {
    state.SkipWithError("cannot write the file");
    return;
  }
  test::FakeServiceOptions options;
  options.tls = true;
  options.extra_names = {std::string(config::kApiHost), std::string(config::kAuthHost)};
  options.body_capture_limit = 0;
  auto started = test::FakeService::start(std::move(options));
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  test::FakeService& service = **started;
  service.add_route(test::RouteMatch::when([](const test::RequestRecord& record) {
                      return record.method == "PUT" &&
                             record.path().find("/parts/") != std::string::npos;
                    }),
                    [](const test::RequestRecord& record) {
                      if (record.header("x-content-sha256") != record.body_sha256) {
                        return test::Reply::text(400, "digest mismatch");
                      }
                      return test::Reply::text(200, R"({"etag":"e"})", "application/json");
                    });

  platform::CountingPower power;
  async::Runtime runtime(2, 4);
  auto manager = std::make_shared<uploads::UploadManager>(async::system_clock(), power);
  auto gateway = std::make_shared<gateway::GatewayState>(runtime.executor(), nullptr,
                                                         bench::fake_service_injection(service));
  const std::string port = std::to_string(service.port());
  auto init = runtime.block_on(
      gateway::gateway_init_command("https://" + std::string(config::kAuthHost) + ":" + port,
                                    bench::api_origin(service.port()), std::nullopt, gateway));
  runtime.block_on(
      [](std::shared_ptr<gateway::GatewayState> state) -> boost::asio::awaitable<void> {
        auto slot = co_await gateway::gateway_token_write(*state);
        *slot = std::string("bench");
      }(gateway));
  auto issued = uploads::upload_token_issue(*manager, file.path, 0);
  if (!init || !issued) {
    state.SkipWithError("no gateway or no token");
    return;
  }
  int job = 0;
  auto ours = [&]() -> double {
    uploads::SendPartsArgs args;
    args.job_id = "bench-" + std::to_string(++job);
    args.source = uploads::TokenSource{issued->token};
    args.target = uploads::ChatPartsTarget{"a"};
    args.part_bytes = kPartBytes;
    args.part_count = kParts;
    args.priority = uploads::UploadPriority::kSend;
    const auto start = Clock::now();
    auto sent = runtime.block_on(uploads::upload_send_parts_run(
        std::move(args), [](const uploads::UploadProgressEvent&) {}, manager, gateway));
    const double elapsed = ms_since(start);
    return sent && sent->size() == kParts ? elapsed : -1;
  };
  bench::TimedRounds rounds;
  for (auto _ : state) {
    const double baseline = baseline_ms(service, file);
    const double parts = ours();
    if (baseline <= 0 || parts <= 0) {
      state.SkipWithError("an upload failed");
      break;
    }
    rounds.add(parts, baseline, baseline / parts);  // our throughput over curl's
  }
  if (!rounds.ratios.empty()) {
    rounds.report(state, "parts_ms", "baseline_ms");  // ratio's goal: at least 0.75
  }
  runtime.stop();
  service.stop();
  std::filesystem::remove(file.path);
}
BENCHMARK(BM_PartsOfATokenFileOverTls)->Iterations(kRounds)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
