// One request for a 64 MiB file of a ready viewer pack (read whole and checked against its
// verified digest) against reading the same file and hashing it with OpenSSL's SHA-256, both
// from a warm page cache. 21 rounds, each one request then one read and hash, in wall time on
// the one CPU the benchmark pins itself to. ratio = our time / the baseline's (goal: at most
// 1.1): the median of the rounds' ratios, with "ratio_spread" beside it; the time counters are
// medians.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "bench/support/bench_main.hpp"
#include "bench/support/bench_rounds.hpp"
#include "cad_pack/manifest.hpp"
#include "cad_pack/pack_assets.hpp"
#include "cad_pack/pack_spec.hpp"
#include "crypto/hash.hpp"

namespace {

using namespace tessary;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSize = std::size_t{64} << 20;
constexpr int kRounds = 21;

double last_ratio = 0;

class NoAssets final : public shell::AssetProvider {
 public:
  std::optional<shell::AssetResponse> serve(std::string_view) const override {
    return std::nullopt;
  }
};

// Reads the file whole into memory, then hashes it with OpenSSL; the digest's first byte.
int read_and_hash(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::string bytes(kSize, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), filled, digest, &length, EVP_sha256(), nullptr);
  return digest[0];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_PackAssetGet(benchmark::State& state) {
  const fs::path root =
      fs::temp_directory_path() / ("pack-assets-bench-" + std::to_string(getpid()));
  fs::create_directories(root);
  std::string data(kSize, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 2654435761u >> 24);
  const std::string manifest = R"({"api":1,"files":[{"path":"viewer.wasm","size":)" +
                               std::to_string(kSize) + R"(,"sha256":")" +
                               crypto::sha256_hex(crypto::as_bytes(data)) + "\"}]}";
  const std::string digest = crypto::sha256_hex(crypto::as_bytes(manifest));
  const fs::path folder = root / digest;
  fs::create_directories(folder);
  std::ofstream(folder / "viewer.wasm", std::ios::binary).write(data.data(), data.size());
  std::ofstream(folder / "manifest.json", std::ios::binary).write(manifest.data(), manifest.size());
  data = {};

  auto packs = std::make_shared<cad_pack::PackSet>(
      cad_pack::PackSetConfig{"https://downloads.example", digest, std::string(64, 'b')});
  auto ready = cad_pack::pack_verify(folder, digest, cad_pack::kPackApi);
  if (!ready) {
    state.SkipWithError(ready.error().message.c_str());
    return;
  }
  packs->cad().set_ready(std::make_shared<const cad_pack::ReadyPack>(std::move(*ready)));
  const NoAssets embedded;
  const std::string key = "/cad-pack/" + digest + "/viewer.wasm";
  read_and_hash(folder / "viewer.wasm");  // warms the page cache

  bench::TimedRounds rounds;
  for (auto _ : state) {
    auto start = Clock::now();
    auto answer = cad_pack::pack_asset_get(*packs, embedded, key);
    const double ours = ms_since(start);
    if (!answer || answer->bytes.size() != kSize) {
      state.SkipWithError("the pack file was not served");
      return;
    }
    start = Clock::now();
    benchmark::DoNotOptimize(read_and_hash(folder / "viewer.wasm"));
    const double baseline = ms_since(start);
    rounds.add(ours, baseline, ours / baseline);
  }
  rounds.report(state, "pack_asset_get_ms", "openssl_ms");  // ratio's goal: at most 1.1
  last_ratio = rounds.ratios.median();
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_PackAssetGet)->Iterations(kRounds)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return tessary::bench::run_benchmarks_on_one_cpu(argc, argv, last_ratio);
}
