// libFuzzer target: the input is an RTF document. The reader answers UTF-8 text no larger than
// three bytes per input byte (the bound its output limit rests on), or one of its own errors.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text/utf8.hpp"
#include "pdf/rtf.hpp"
#include "support/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view rtf(reinterpret_cast<const char*>(bytes), size);
  const auto text = tessary::pdf::rtf_to_text(rtf);
  if (!text) {
    if (text.error() != tessary::pdf::kNotRtf &&
        !text.error().starts_with("groups nested deeper than 1024")) {
      tessary::test::fuzz_fail("an error not of the reader's kind", rtf);
    }
    return 0;
  }
  if (!tessary::text::utf8_validate(*text)) {
    tessary::test::fuzz_fail("the text is not UTF-8", rtf);
  }
  if (text->size() > 3 * rtf.size()) {
    tessary::test::fuzz_fail("more than three bytes of text per input byte", rtf);
  }
  return 0;
}
