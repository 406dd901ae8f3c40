// The hash of a token's 1 GiB file through upload_hash_run (the job, the blocking pool, progress
// events, the size and time checks) against OpenSSL's EVP SHA-256 of the same file read in
// 1 MiB pieces. The file is in the page cache for both: the baseline reads it once before the
// rounds. Eleven rounds of one baseline hash then one of ours, in wall time, on the one CPU the
// benchmark pins itself (and so the runtime's threads) to: ours hashes on one pool thread while
// this one waits. The "ratio" counter is our throughput over the baseline's (goal: at least
// 0.9): the median of the rounds' ratios, with "ratio_spread" beside it; the time counters are
// medians.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "bench/support/bench_rounds.hpp"
#include "platform/headless/counting_power.hpp"
#include "uploads/upload_hash.hpp"
#include "uploads/upload_manager.hpp"

namespace {

using namespace tessary;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = std::size_t{1} << 30;
constexpr std::size_t kReadBytes = std::size_t{1} << 20;
constexpr int kRounds = 11;

// A file of varied bytes, written once per run.
std::string make_file() {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("upload-hash-bench-" + std::to_string(::getpid()) + ".bin"))
                               .string();
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return {};
  std::vector<unsigned char> block(kReadBytes);
  for (std::size_t done = 0; done < kFileBytes; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); ++i) {
      block[i] = static_cast<unsigned char>(((done + i) * 2654435761u) >> 13);
    }
    std::fwrite(block.data(), 1, block.size(), out);
  }
  std::fclose(out);
  return path;
}

// The digest as hex, or empty on a failure.
std::string baseline_hash(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<unsigned char> buffer(kReadBytes);
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_TokenHashOfACachedFile(benchmark::State& state) {
  const std::string path = make_file();
  if (path.empty()) {
    state.SkipWithError("cannot write the file");
    return;
  }
  platform::CountingPower power;
  async::Runtime runtime(2, 2);
  auto manager = std::make_shared<uploads::UploadManager>(async::system_clock(), power);
  auto issued = uploads::upload_token_issue(*manager, path, 0);
  if (!issued) {
    state.SkipWithError(issued.error().c_str());
    return;
  }
  auto ours = [&]() -> std::string {
    uploads::HashArgs args{uploads::TokenSource{issued->token}, std::string("bench")};
    auto digest = runtime.block_on(uploads::upload_hash_run(
        std::move(args), [](const uploads::UploadProgressEvent&) {}, manager));
    return digest ? *digest : std::string();
  };
  // Both read the file once into the page cache.
  const std::string expected = baseline_hash(path);
  bench::TimedRounds rounds;
  for (auto _ : state) {
    auto start = Clock::now();
    const std::string theirs = baseline_hash(path);
    const double baseline = ms_since(start);
    start = Clock::now();
    const std::string mine = ours();
    const double hashed = ms_since(start);
    if (theirs != expected || mine != expected) {
      state.SkipWithError("the digests differ");
      break;
    }
    rounds.add(hashed, baseline, baseline / hashed);  // our bytes/s over OpenSSL's
  }
  if (!rounds.ratios.empty()) {
    rounds.report(state, "hash_ms", "baseline_ms");  // ratio's goal: at least 0.9
  }
  runtime.stop();
  std::filesystem::remove(path);
}
BENCHMARK(BM_TokenHashOfACachedFile)->Iterations(kRounds)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tessary::bench::run_benchmarks_on_one_cpu(argc, argv); }
