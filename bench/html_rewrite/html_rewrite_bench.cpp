// The e-mail rewrite over 4 MiB of newsletter-like HTML against libxml2's HTML parser reading
// the same bytes (htmlReadMemory, then freeing the tree), both in this run. The ratio is our
// time over the baseline's; goal: at most 0.5.

#include <benchmark/benchmark.h>
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <chrono>
#include <string>

#include "artifact/html_rewrite.hpp"

namespace {

using Clock = std::chrono::steady_clock;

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

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_EmailRewriteAgainstLibxml2(benchmark::State& state) {
  const std::string html = email_html(4u << 20);
  xmlInitParser();
  for (auto _ : state) {
    auto start = Clock::now();
    std::string rewritten = tessary::artifact::rewrite_untrusted_html(html, true);
    const double ours = ms_since(start);
    benchmark::DoNotOptimize(rewritten);
    if (rewritten.empty()) state.SkipWithError("the rewrite refused the input");

    start = Clock::now();
    htmlDocPtr doc = htmlReadMemory(
        html.data(), static_cast<int>(html.size()), nullptr, "utf-8",
        HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET);
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
    const double baseline = ms_since(start);

    state.counters["rewrite_ms"] = ours;
    state.counters["libxml2_ms"] = baseline;
    state.counters["ratio"] = ours / baseline;  // goal: at most 0.5
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_EmailRewriteAgainstLibxml2)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
