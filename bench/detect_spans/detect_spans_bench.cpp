// detect_spans over 2 MiB of seeded synthetic Turkish legal text, against a baseline that runs
// one PCRE2 JIT scan of all the same translated patterns joined into one alternation and counts
// its matches. Eleven rounds, each one scan of the baseline then one of ours, both in thread CPU
// time on the one CPU the benchmark pins itself to. The "ratio" counter is our throughput over
// the baseline's (goal >= 0.3): the median of the rounds' ratios, with "ratio_spread" beside it;
// the MiB/s counters are each side's median. The last line printed is
// "detect_spans/pcre2_combined throughput ratio: R".

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

// pcre2.h needs this macro before it is included; 8 maps the generic names such as pcre2_compile
// to the functions that work on bytes, as UTF-8 text needs.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "bench/support/bench_rounds.hpp"
#include "masking/detect/detect_spans.hpp"

namespace {

constexpr std::size_t kTextBytes = 2 * 1024 * 1024;

// A xorshift generator with a fixed start value, so runs draw the same sequence and scan the same
// text. The state must never be zero, because shifts and xors of zero stay zero.
class Rng {
 public:
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Gives 0 to n - 1; n must not be zero, as it is the divisor.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

// The digits stay text, so leading zeros survive: two draws of 0 and 7 give "07".
std::string digits(Rng& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + rng.below(10)));
  return s;
}

// Builds an eleven-digit number, nine drawn digits and two check digits computed from them, so a
// detector that verifies the checksum has valid numbers to accept.
std::string tckn(Rng& rng) {
  std::string d = std::to_string(1 + rng.below(9)) + digits(rng, 8);
  auto v = [&](int i) { return d[static_cast<std::size_t>(i)] - '0'; };
  const int odd = v(0) + v(2) + v(4) + v(6) + v(8);
  const int even = v(1) + v(3) + v(5) + v(7);
  // For 100000001, odd is 2 and even 0, so the digit is 14 % 10 = 4. The added 10 handles a
  // negative remainder: with odd 1 and even 36, -29 % 10 is -9, which becomes 1.
  d.push_back(static_cast<char>('0' + ((odd * 7 - even) % 10 + 10) % 10));
  // Sums ten digits, so it must follow the push of the tenth. 1000000014 sums to 6, which gives
  // 10000000146.
  int sum = 0;
  for (int i = 0; i < 10; ++i) sum += v(i);
  d.push_back(static_cast<char>('0' + sum % 10));
  return d;
}

// "İ" written decomposed, as some documents carry it.
std::string nfd(std::string s) {
  for (std::size_t at; (at = s.find("İ")) != std::string::npos;) s.replace(at, 2, "I\xCC\x87");
  return s;
}

// Strings together random court-paper blocks until the target size is reached. Everything comes
// from one generator, so an added, removed or reordered draw changes all the text after it, and
// with it the span and match counts.
std::string make_text() {
  const char* first[] = {"Ahmet",   "Mehmet", "Ayşe",  "Fatma", "Mustafa", "Zeynep", "Elif",
                         "Hüseyin", "Emine",  "Murat", "Selin", "Kaan",    "İpek"};
  const char* last[] = {"Yılmaz", "Kaya",  "Demir",  "Şahin", "Çelik", "Yıldız",
                        "Öztürk", "Aydın", "Arslan", "Doğan", "Koç",   "Kurt"};
  const char* cities[] = {"İstanbul", "Ankara", "İzmir", "Bursa", "Antalya", "Konya"};
  const char* districts[] = {"Kadıköy", "Çankaya", "Konak", "Nilüfer", "Muratpaşa", "Selçuklu"};
  const char* streets[] = {"Atatürk Caddesi", "Cumhuriyet Sokak", "İnönü Bulvarı", "Gazi Mahallesi",
                           "Lale Sokağı"};
  const char* companies[] = {"Anadolu Gıda Ticaret Ltd. Şti.", "Marmara İnşaat A.Ş.",
                             "Ege Tekstil Sanayi ve Ticaret Anonim Şirketi",
                             "Kuzey Lojistik Limited Şirketi"};
  const char* courts[] = {"Asliye Hukuk Mahkemesi", "Asliye Ticaret Mahkemesi", "İş Mahkemesi",
                          "Sulh Hukuk Mahkemesi", "İcra Müdürlüğü"};
  const char* filler[] = {
      "Dava dilekçesinde ileri sürülen hususlar dosya kapsamı ile birlikte değerlendirilmiştir.",
      "Taraflar arasındaki uyuşmazlık, kira sözleşmesinden kaynaklanan alacak talebine ilişkindir.",
      "Bilirkişi raporu ve tanık beyanları dikkate alınarak aşağıdaki şekilde karar verilmiştir.",
      "Yukarıda açıklanan nedenlerle davanın kabulüne, yargılama giderlerinin davalıya "
      "yükletilmesine oybirliğiyle karar verildi.",
      "Müvekkilimin haklarının korunması için ihtiyati tedbir kararı verilmesini talep ederiz."};
  Rng rng;
  std::string text;
  // The size is checked before a block is added, so the last one runs past the target; the extra
  // room takes it without a reallocation.
  text.reserve(kTextBytes + 4096);
  const auto name = [&] { return std::string(rng.pick(first)) + " " + rng.pick(last); };
  while (text.size() < kTextBytes) {
    // About one block in four ends its lines with CRLF, except the first line, which always ends
    // with a bare LF.
    const char* eol = rng.below(4) == 0 ? "\r\n" : "\n";
    std::string block;
    block += "T.C.\n" + std::string(rng.pick(cities)) + " " + std::to_string(1 + rng.below(20)) +
             ". " + rng.pick(courts) + eol;
    block += "ESAS NO: 20" + digits(rng, 2) + "/" + std::to_string(1 + rng.below(9999)) +
             "  KARAR NO: 20" + digits(rng, 2) + "/" + std::to_string(1 + rng.below(999)) + eol;
    block += "DAVACI: " + name() + " (T.C. Kimlik No: " + tckn(rng) + ")" + eol;
    block += "VEKİLİ: Av. " + name() + ", " + rng.pick(streets) +
             " No: " + std::to_string(1 + rng.below(200)) +
             " D: " + std::to_string(1 + rng.below(30)) + " " + rng.pick(districts) + "/" +
             rng.pick(cities) + eol;
    block += "DAVALI: " + std::string(rng.pick(companies)) + " (VKN " + digits(rng, 10) + ")" + eol;
    // The number has eleven digits in groups, such as 0532 123 45 67; the digit after the leading
    // zero is 2 to 5.
    block += "Tel: 0" + std::to_string(2 + rng.below(4)) + digits(rng, 2) + " " + digits(rng, 3) +
             " " + digits(rng, 2) + " " + digits(rng, 2) + ", e-posta: " + "buro" + digits(rng, 3) +
             "@hukuk.com.tr" + eol;
    // The IBAN is the same in every block, while the plate and the date vary. Days stop at 28, so
    // the date exists in every month.
    block += "IBAN: TR33 0006 1005 1978 6457 8413 26, araç plakası " +
             std::to_string(10 + rng.below(70)) + " ABC " + digits(rng, 2) +
             ", doğum tarihi: " + std::to_string(1 + rng.below(28)) + "." +
             std::to_string(1 + rng.below(12)) + ".19" + digits(rng, 2) + eol;
    for (int i = 0; i < 6; ++i) block += std::string(rng.pick(filler)) + " ";
    block += eol;
    // About one block in eight goes through nfd, so both spellings of the letter occur in the
    // text.
    text += rng.below(8) == 0 ? nfd(block) : block;
  }
  return text;
}

// Built on the first call and kept until the program ends, so views into it stay valid.
const std::string& text() {
  static const std::string bytes = make_text();
  return bytes;
}

// Owns the compiled pattern and its match block and frees both once, so an instance is used in
// place and not copied.
class Combined {
 public:
  Combined() {
    std::string joined;
    for (const auto& [id, pattern] : tessary::masking::detection_patterns()) {
      if (!joined.empty()) joined += '|';
      // The group keeps an inline option set inside one pattern from leaking into the alternatives
      // after it. At a given position the first alternative that matches wins.
      joined += "(?:" + pattern->compiled() + ")";
    }
    int error = 0;
    PCRE2_SIZE offset = 0;
    // The two options make the scan read characters instead of bytes and give classes such as \w
    // their Unicode meaning, so that letters like "ş" count as word characters.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(joined.data()), joined.size(),
                          PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (code_ == nullptr) std::abort();
    // pcre2_match uses the JIT code by itself once it exists; an interpreted baseline would be
    // slower and would flatter our ratio.
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~Combined() {
    pcre2_match_data_free(data_);
    pcre2_code_free(code_);
  }

  // Counts matches that don't overlap, from left to right. Though const, it overwrites the shared
  // match block, so one object serves one thread at a time.
  std::size_t count(std::string_view s) const {
    std::size_t matches = 0;
    PCRE2_SIZE from = 0;
    while (from < s.size()) {
      // Without this flag PCRE2 would validate the text again on each call, once per match. In
      // exchange the input must already be valid UTF-8.
      const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), from,
                                 PCRE2_NO_UTF_CHECK, data_, nullptr);
      if (rc < 0) break;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
      ++matches;
      // A match from 10 to 15 resumes at 15. An empty one has to step forward, or the loop would
      // find it again forever.
      from = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
    }
    return matches;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

using tessary::bench::thread_cpu_seconds;

constexpr int kRounds = 11;

// Carries the median from the benchmark to main; it stays 0 if the benchmark is filtered out or
// stops on an error.
double last_ratio = 0;

void BM_DetectSpansVsCombinedScan(benchmark::State& state) {
  const std::string_view input = text();
  const Combined combined;
  // Warm up: compile every pattern and the tables before timing.
  if (!tessary::masking::detect_spans("Mehmet Kaya")) {
    state.SkipWithError("detect_spans failed");
    return;
  }
  tessary::bench::TimedRounds rounds;
  std::size_t spans = 0;
  std::size_t matches = 0;
  for (auto _ : state) {
    double start = thread_cpu_seconds();
    matches = combined.count(input);
    const double base = thread_cpu_seconds() - start;
    start = thread_cpu_seconds();
    // The result lives until the end of the iteration, so freeing it falls outside the timed
    // stretch.
    auto found = tessary::masking::detect_spans(input);
    const double ours = thread_cpu_seconds() - start;
    if (!found) {
      state.SkipWithError(found.error().to_string().c_str());
      return;
    }
    spans = found->size();
    // Both sides scan the same bytes, so the throughput ratio is the inverse of the time ratio: 10
    // ms for the baseline and 20 ms for ours give 0.5.
    rounds.add(ours, base, base / ours);
    state.SetIterationTime(ours);
  }
  const double mib = static_cast<double>(input.size()) / (1024.0 * 1024.0);
  state.counters["ours_MiB/s"] = mib / tessary::bench::median_of(rounds.ours);
  state.counters["baseline_MiB/s"] = mib / tessary::bench::median_of(rounds.reference);
  state.counters["spans"] = static_cast<double>(spans);
  state.counters["baseline_matches"] = static_cast<double>(matches);
  rounds.ratios.report(state);  // our throughput over the baseline's; goal: at least 0.3
  last_ratio = rounds.ratios.median();
}
// The fixed iteration count makes one iteration one round; manual time makes the reported time
// cover our scan alone.
BENCHMARK(BM_DetectSpansVsCombinedScan)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kRounds);

}  // namespace

int main(int argc, char** argv) {
  // Both sides run on this one thread; pinned, both are timed on the same CPU.
  if (!tessary::bench::pin_to_one_cpu()) std::fprintf(stderr, "could not pin to one CPU\n");
  benchmark::Initialize(&argc, argv);
  // Initialize takes out the flags it knows, so whatever is left is a mistyped or foreign
  // argument.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("detect_spans/pcre2_combined throughput ratio: %.3f\n", last_ratio);
  return 0;
}
