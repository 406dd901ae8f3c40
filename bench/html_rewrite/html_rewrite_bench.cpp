// The e-mail rewrite over 4 MiB of newsletter-like HTML against libxml2's HTML parser reading
// the same bytes (htmlReadMemory, then freeing the tree), both in this run. After two untimed
// rounds, 51 rounds of one rewrite then one parse, in thread CPU time on the one CPU the
// benchmark pins itself to. The "ratio" counter is our time over the baseline's (goal: at most
// 0.5): the median of the rounds' ratios, with "ratio_spread" beside it; rewrite_ms and
// libxml2_ms are medians.

#include <benchmark/benchmark.h>
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <string>

#include "artifact/html_rewrite.hpp"
#include "bench/support/bench_rounds.hpp"

namespace {

using tessary::bench::thread_cpu_seconds;

constexpr int kWarmUpRounds = 2;
constexpr int kRounds = 51;

// One block of a typical marketing e-mail: tables, inline styles, images, links, a tracking
// pixel, comments, a style sheet and the odd element the rewrite removes.
std::string email_html(std::size_t bytes) {
  const std::string head =
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\">\n<html><head>"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">"
      "<link rel=\"stylesheet\" href=\"https://cdn.example/mail.css\">"
      "<link rel=\"preconnect\" href=\"https://fonts.example\">"
      "<style type=\"text/css\">body{margin:0;padding:0} .btn a{color:#fff !important}"
      " @media (max-width:600px){.col{width:100% !important}}</style></head><body>\n";
  const std::string block =
      "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
      "style=\"border-collapse:collapse;background:#f4f4f4\"><tr><td class=\"col\" "
      "align=\"center\" style=\"padding:24px 16px;font-family:Arial,sans-serif;font-size:15px;"
      "line-height:22px;color:#333333\"><!-- hero --><img src=\"https://img.example/hero.jpg\" "
      "width=\"568\" alt=\"Spring sale &amp; more\" style=\"display:block;border:0\"><h1 "
      "style=\"margin:16px 0 8px\">Our spring collection is here</h1><p>Dear customer, thank "
      "you for being with us. Discover <b>new arrivals</b>, <i>limited editions</i> and offers "
      "&mdash; up to 40&#37; off until Sunday.</p><div class=\"btn\"><a "
      "href=\"https://shop.example/sale?utm_source=mail&amp;utm_medium=email\" "
      "style=\"background:#0a7cff;padding:12px 24px;border-radius:4px\">Shop now</a></div>"
      "<noscript><img src=\"https://t.example/open.gif\"></noscript>"
      "<iframe src=\"https://video.example/embed/1\" width=\"560\"></iframe>"
      "</td></tr></table>\n";
  std::string out = head;
  while (out.size() + block.size() < bytes) out += block;
  out += "<img src=\"https://t.example/p.gif\" width=\"1\" height=\"1\"></body></html>\n";
  return out;
}

// Milliseconds of this thread's CPU time since `start`, a reading of thread_cpu_seconds().
double cpu_ms_since(double start) { return (thread_cpu_seconds() - start) * 1e3; }

// One rewrite then one parse of `html`, their times in `ours` and `baseline`; false when the
// rewrite refused the input.
bool one_round(const std::string& html, double& ours, double& baseline) {
  double start = thread_cpu_seconds();
  std::string rewritten = tessary::artifact::rewrite_untrusted_html(html, true);
  ours = cpu_ms_since(start);
  benchmark::DoNotOptimize(rewritten);
  if (rewritten.empty()) return false;

  start = thread_cpu_seconds();
  htmlDocPtr doc = htmlReadMemory(
      html.data(), static_cast<int>(html.size()), nullptr, "utf-8",
      HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
  benchmark::DoNotOptimize(doc);
  xmlFreeDoc(doc);
  baseline = cpu_ms_since(start);
  return true;
}

void BM_EmailRewriteAgainstLibxml2(benchmark::State& state) {
  const std::string html = email_html(4u << 20);
  xmlInitParser();
  // The first rounds fault in the pages that both sides' heaps then reuse.
  double ours = 0;
  double baseline = 0;
  for (int round = 0; round < kWarmUpRounds; ++round) {
    if (!one_round(html, ours, baseline)) {
      state.SkipWithError("the rewrite refused the input");
      return;
    }
  }
  tessary::bench::TimedRounds rounds;
  for (auto _ : state) {
    if (!one_round(html, ours, baseline)) {
      state.SkipWithError("the rewrite refused the input");
      return;
    }
    rounds.add(ours, baseline, ours / baseline);
  }
  rounds.report(state, "rewrite_ms", "libxml2_ms");  // ratio's goal: at most 0.5
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_EmailRewriteAgainstLibxml2)->Iterations(kRounds)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tessary::bench::run_benchmarks_on_one_cpu(argc, argv); }
