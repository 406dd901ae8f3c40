#include <limits>
#include <memory>
#include <string>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "pdf/extract.hpp"

namespace tessary::pdf {

namespace {

// poppler prints its repair diagnostics to standard error, which must hold only the mode's own
// lines.
void quiet(const std::string&, void*) {}

}  // namespace

ExtractResult extract_pdf_text(std::string_view bytes) {
  poppler::set_debug_error_function(quiet, nullptr);
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(std::string("not a readable PDF"));
  }
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(
      bytes.data(), static_cast<int>(bytes.size()), std::string(), std::string()));
  if (!doc) return std::unexpected(std::string("not a readable PDF"));
  if (doc->is_locked()) return std::unexpected(std::string("the PDF is password-protected"));
  std::string out;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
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
      return std::unexpected("the text is larger than " + std::to_string(kMaxText) + " bytes");
    }
  }
  return out;
}

}  // namespace tessary::pdf
