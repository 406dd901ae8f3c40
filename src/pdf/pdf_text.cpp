#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "pdf/extract.hpp"

namespace tessary::pdf {

namespace {

// Long documents are read by several threads, each with a document of its own over the same
// bytes and a run of whole pages; poppler keeps no state between two documents that would need
// more. Short ones are not worth a thread.
constexpr int kPagesPerThread = 16;
constexpr unsigned kMaxThreads = 4;

// poppler prints its repair diagnostics to standard error, which must hold only the mode's own
// lines.
void quiet(const std::string&, void*) {}

std::unique_ptr<poppler::document> load(std::string_view bytes) {
  return std::unique_ptr<poppler::document>(poppler::document::load_from_raw_data(
      bytes.data(), static_cast<int>(bytes.size()), std::string(), std::string()));
}

// The text of pages [first, last) in reading order, one form feed after each page; false once
// `out` has outgrown the limit or another thread's part has (`over`).
bool pages_text(poppler::document& doc, int first, int last, std::string& out,
                std::atomic<bool>& over) {
  for (int i = first; i < last; ++i) {
    if (over.load(std::memory_order_relaxed)) return false;
    std::unique_ptr<poppler::page> page(doc.create_page(i));
    // Poppler ends a page's text with a form feed of its own; one per page, as pdftotext writes.
    bool ended = false;
    if (page) {
      const poppler::byte_array utf8 =
          page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      out.append(utf8.data(), utf8.size());
      ended = !utf8.empty() && utf8.back() == '\f';
    }
    if (!ended) out.push_back('\f');
    if (out.size() > kMaxText) {
      over.store(true, std::memory_order_relaxed);
      return false;
    }
  }
  return true;
}

}  // namespace

ExtractResult extract_pdf_text(std::string_view bytes) {
  poppler::set_debug_error_function(quiet, nullptr);
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(std::string("not a readable PDF"));
  }
  std::unique_ptr<poppler::document> doc = load(bytes);
  if (!doc) return std::unexpected(std::string("not a readable PDF"));
  if (doc->is_locked()) return std::unexpected(std::string("the PDF is password-protected"));
  const int pages = doc->pages();

  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const auto threads = static_cast<int>(std::clamp<unsigned>(
      static_cast<unsigned>(pages / kPagesPerThread), 1, std::min(cores, kMaxThreads)));
  std::vector<std::string> parts(static_cast<std::size_t>(threads));
  std::vector<char> read(static_cast<std::size_t>(threads), 0);
  std::atomic<bool> over{false};
  const auto first_page = [&](int part) {
    return static_cast<int>(static_cast<long long>(pages) * part / threads);
  };
  const auto read_part = [&](poppler::document& from, int part) {
    const auto at = static_cast<std::size_t>(part);
    pages_text(from, first_page(part), first_page(part + 1), parts[at], over);
    read[at] = 1;
  };
  {
    std::vector<std::jthread> helpers;
    for (int part = 1; part < threads; ++part) {
      helpers.emplace_back([&, part] {
        if (std::unique_ptr<poppler::document> own = load(bytes)) read_part(*own, part);
      });
    }
    read_part(*doc, 0);
  }
  // A part whose own document did not load is read from the first one.
  for (int part = 1; part < threads; ++part) {
    if (!read[static_cast<std::size_t>(part)]) read_part(*doc, part);
  }
  std::string out = std::move(parts[0]);
  for (std::size_t part = 1; part < parts.size() && !over; ++part) out += parts[part];
  if (over || out.size() > kMaxText) {
    return std::unexpected("the text is larger than " + std::to_string(kMaxText) + " bytes");
  }
  return out;
}

}  // namespace tessary::pdf
