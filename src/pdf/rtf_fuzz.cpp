// libFuzzer target: the input is an RTF document. The reader answers UTF-8 text no larger than
// three bytes per input byte (the bound its output limit rests on), or one of its own errors.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text/utf8.hpp"
#include "pdf/rtf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view rtf(reinterpret_cast<const char*>(bytes), size);
  const auto text = tessary::pdf::rtf_to_text(rtf);
  if (!text) {
    if (text.error() != tessary::pdf::kNotRtf &&
        !text.error().starts_with("groups nested deeper than 1024")) {
      std::fprintf(stderr, "an error not of the reader's kind: %s\n", text.error().c_str());
      std::abort();
    }
    return 0;
  }
  if (!tessary::text::utf8_validate(*text)) {
    std::fprintf(stderr, "the text is not UTF-8\n");
    std::abort();
  }
  if (text->size() > 3 * rtf.size()) {
    std::fprintf(stderr, "%zu bytes of text from %zu bytes\n", text->size(), rtf.size());
    std::abort();
  }
  return 0;
}
