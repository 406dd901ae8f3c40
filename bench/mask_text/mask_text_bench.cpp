// The masking operation over 2 MiB of text against detection over the same text. Masking runs
// detection twice (the input and its re-check), so the "ratio" counter is the median masking
// time over twice the median detection time: what resolution, aliases, placeholders and the
// filters between them add (goal <= 1.2). Two texts: the realistic documents of
// tests/masking_corpus repeated, and a candidate-heavy text of one weak name and one identity
// number per line. The two sides are timed in turn, in thread CPU time, for each iteration.
// A third benchmark resolves the placeholders of 2,000 vaults against the same placeholders
// kept in one vault: resolving looks up the vault its disc names, so the ratio stays near 1.
// Pin it for stable numbers: taskset -c 3 build/bench/mask_text_bench

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "masking/commands/mask_in_vault.hpp"
#include "masking/commands/vault_commands.hpp"
#include "masking/detect/detect_spans.hpp"
#include "support/read_file.hpp"
#include "support/source_paths.hpp"

namespace {

using namespace tessary::masking;

constexpr std::size_t kTextBytes = kMaskTextLimit;

// `unit` repeated up to the size limit, cut after its last whole line.
std::string repeated(const std::string& unit) {
  std::string text;
  while (text.size() + unit.size() <= kTextBytes) text += unit;
  const std::size_t room = kTextBytes - text.size();
  const std::size_t cut = unit.rfind('\n', room);
  if (cut != std::string::npos) text += unit.substr(0, cut + 1);
  return text;
}

std::string realistic_text() {
  std::string unit;
  for (const char* file : {"dilekce_is_davasi.txt", "kira_sozlesmesi.txt", "ihtarname_yabanci.txt",
                           "icra_takibi.txt", "istinaf_dilekcesi.txt"}) {
    const auto doc =
        tessary::test::read_file(tessary::test::source_dir() + "/tests/masking_corpus/" + file);
    if (!doc) std::abort();
    unit += *doc + "\n";
  }
  return repeated(unit);
}

std::string candidate_heavy_text() { return repeated("Kaya Mehmet 10000000146\n"); }

double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void mask_against_detect(benchmark::State& state, const char* name, const std::string& text) {
  if (!detect_spans("Mehmet Kaya")) {  // compiles every pattern before timing
    state.SkipWithError("detect_spans failed");
    return;
  }
  std::vector<double> detect_times;
  std::vector<double> mask_times;
  std::size_t masked = 0;
  for (auto _ : state) {
    double start = thread_seconds();
    const auto found = detect_spans(text);
    detect_times.push_back(thread_seconds() - start);
    if (!found) {
      state.SkipWithError("detect_spans failed");
      return;
    }
    VaultStore store;
    start = thread_seconds();
    const auto result = mask_in_vault(store, std::nullopt, text, {}, 0, {});
    const double secs = thread_seconds() - start;
    mask_times.push_back(secs);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    masked = result->masked.size();
    state.SetIterationTime(secs);
  }
  const double ratio = median(mask_times) / (2 * median(detect_times));
  state.counters["detect_ms"] = median(detect_times) * 1e3;
  state.counters["mask_ms"] = median(mask_times) * 1e3;
  state.counters["masked"] = static_cast<double>(masked);
  state.counters["ratio"] = ratio;
  std::printf("%s: mask_text / (2 x detect_spans) = %.3f\n", name, ratio);
}

void BM_MaskRealistic(benchmark::State& state) {
  static const std::string text = realistic_text();
  mask_against_detect(state, "realistic", text);
}
BENCHMARK(BM_MaskRealistic)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MaskCandidateHeavy(benchmark::State& state) {
  static const std::string text = candidate_heavy_text();
  mask_against_detect(state, "candidate-heavy", text);
}
BENCHMARK(BM_MaskCandidateHeavy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// `vaults` vaults holding `per_vault` placeholders each, and a text naming every placeholder.
std::string fill_vaults(VaultStore& store, int vaults, int per_vault) {
  std::string text;
  for (int v = 0; v < vaults; ++v) {
    const std::string id = mask_vault_open_new(store);
    std::lock_guard map(store.vaults_mutex);
    MaskVault& vault = store.vaults.at(id);
    for (int i = 0; i < per_vault; ++i) {
      const auto placeholder =
          placeholder_text("", SpanKind::person, *placeholder_number_take(store), vault.disc);
      vault.by_placeholder.emplace(placeholder, VaultText("Mehmet Kaya"));
      text.append(placeholder.data(), placeholder.size()).append(" ");
    }
  }
  return text;
}

void BM_MaskNamesOverManyVaults(benchmark::State& state) {
  constexpr int kVaults = 2000;
  constexpr int kPerVault = 45;
  VaultStore many;
  const std::string many_text = fill_vaults(many, kVaults, kPerVault);
  VaultStore one;
  const std::string one_text = fill_vaults(one, 1, kVaults * kPerVault);
  std::vector<double> many_times;
  std::vector<double> one_times;
  for (auto _ : state) {
    double start = thread_seconds();
    const auto from_one = mask_names_apply(one, one_text);
    one_times.push_back(thread_seconds() - start);
    start = thread_seconds();
    const auto from_many = mask_names_apply(many, many_text);
    const double secs = thread_seconds() - start;
    many_times.push_back(secs);
    if (!from_one || !from_many || !from_many->unresolved.empty()) {
      state.SkipWithError("mask_names failed");
      return;
    }
    state.SetIterationTime(secs);
  }
  const double ratio = median(many_times) / median(one_times);
  state.counters["placeholders"] = kVaults * kPerVault;
  state.counters["ratio"] = ratio;
  std::printf("mask_names: 2000 vaults / 1 vault = %.3f\n", ratio);
}
BENCHMARK(BM_MaskNamesOverManyVaults)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
