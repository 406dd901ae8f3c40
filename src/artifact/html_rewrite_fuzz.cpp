// libFuzzer target: the first byte chooses whether every link goes (an email) or only the
// resource hints (an artifact or app), the rest (made valid UTF-8, as every command argument
// is) is the untrusted markup. The output must be UTF-8 too, since it goes back as JSON. The
// rewrite of the rewriter's own output must be that output unchanged: anything the rules remove
// that still stood in it, as the rewriter's tokenizer reads it, would be removed the second time,
// and markup it refuses would come out "".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "artifact/html_rewrite.hpp"
#include "base/text/utf8.hpp"
#include "support/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const bool all_links = (bytes[0] & 1) != 0;
  const std::string html = tessary::text::utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(bytes + 1), size - 1));
  const std::string once = tessary::artifact::rewrite_untrusted_html(html, all_links);
  if (!tessary::text::utf8_validate(once))
    tessary::test::fuzz_fail("the output is not UTF-8", html);
  const std::string twice = tessary::artifact::rewrite_untrusted_html(once, all_links);
  if (twice != once) tessary::test::fuzz_fail("rewriting the output changed it", html);
  return 0;
}
