// The masking operation over 2 MiB of text against detection over the same text. Masking runs
// detection twice (the input and its re-check), so each round's ratio is its masking time over
// twice its detection time: what resolution, aliases, placeholders and the filters between them
// add (goal <= 1.2). Two texts: the realistic documents of tests/masking_corpus repeated, and a
// candidate-heavy text of one weak name and one identity number per line; 15 rounds each.
// A third benchmark resolves the placeholders of 2,000 vaults against the same placeholders
// kept in one vault: resolving looks up the vault its disc names, so the ratio stays near 1;
// 31 rounds. A round is one detection (or one-vault pass) then one masking (or many-vault
// pass), in thread CPU time on the one CPU the benchmark pins itself to. Each benchmark's "ratio"
// counter is the median of its rounds' ratios, with "ratio_spread" beside it; detect_ms and
// mask_ms are medians.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/bench_rounds.hpp"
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

using tessary::bench::thread_cpu_seconds;

// Rounds of the masking benchmarks, some 2 to 4 s each, and of the vault one, some 0.2 s.
constexpr int kMaskRounds = 15;
constexpr int kVaultRounds = 31;

void mask_against_detect(benchmark::State& state, const char* name, const std::string& text) {
  if (!detect_spans("Mehmet Kaya")) {  // compiles every pattern before timing
    state.SkipWithError("detect_spans failed");
    return;
  }
  tessary::bench::TimedRounds rounds;
  std::size_t masked = 0;
  for (auto _ : state) {
    double start = thread_cpu_seconds();
    const auto found = detect_spans(text);
    const double detect_secs = thread_cpu_seconds() - start;
    if (!found) {
      state.SkipWithError("detect_spans failed");
      return;
    }
    VaultStore store;
    start = thread_cpu_seconds();
    const auto result = mask_in_vault(store, std::nullopt, text, {}, 0, {});
    const double secs = thread_cpu_seconds() - start;
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    masked = result->masked.size();
    rounds.add(secs, detect_secs, secs / (2 * detect_secs));
    state.SetIterationTime(secs);
  }
  state.counters["masked"] = static_cast<double>(masked);
  rounds.report(state, "mask_ms", "detect_ms", 1e3);  // ratio's goal: at most 1.2
  std::printf("%s: mask_text / (2 x detect_spans) = %.3f\n", name, rounds.ratios.median());
}

void BM_MaskRealistic(benchmark::State& state) {
  static const std::string text = realistic_text();
  mask_against_detect(state, "realistic", text);
}
BENCHMARK(BM_MaskRealistic)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kMaskRounds);

void BM_MaskCandidateHeavy(benchmark::State& state) {
  static const std::string text = candidate_heavy_text();
  mask_against_detect(state, "candidate-heavy", text);
}
BENCHMARK(BM_MaskCandidateHeavy)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kMaskRounds);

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
  tessary::bench::Ratios ratios;
  for (auto _ : state) {
    double start = thread_cpu_seconds();
    const auto from_one = mask_names_apply(one, one_text);
    const double one_secs = thread_cpu_seconds() - start;
    start = thread_cpu_seconds();
    const auto from_many = mask_names_apply(many, many_text);
    const double secs = thread_cpu_seconds() - start;
    if (!from_one || !from_many || !from_many->unresolved.empty()) {
      state.SkipWithError("mask_names failed");
      return;
    }
    ratios.add(secs / one_secs);
    state.SetIterationTime(secs);
  }
  state.counters["placeholders"] = kVaults * kPerVault;
  ratios.report(state);  // stays near 1
  std::printf("mask_names: 2000 vaults / 1 vault = %.3f\n", ratios.median());
}
BENCHMARK(BM_MaskNamesOverManyVaults)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kVaultRounds);

}  // namespace

int main(int argc, char** argv) { return tessary::bench::run_benchmarks_on_one_cpu(argc, argv); }
