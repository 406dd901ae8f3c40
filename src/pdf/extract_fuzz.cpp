// libFuzzer target: the first byte chooses how the rest reaches the extraction entry: as the
// document's bytes, or as the body of a DOCX, XLSX (shared strings, a zero byte, then one
// sheet) or UDF archive built around it. Whatever the format, the entry answers UTF-8 text
// within kMaxText or an error sentence, and nothing else escapes it. PDF input is left out:
// its reader is the PDF library, which the extraction child's limits contain.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text/utf8.hpp"
#include "pdf/extract.hpp"
#include "support/fuzz_check.hpp"

namespace {

std::uint32_t crc32(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFU;
  for (const char b : bytes) c = table[(c ^ static_cast<std::uint8_t>(b)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFU;
}

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A ZIP archive of stored entries, in order.
std::string make_zip(const std::vector<std::pair<std::string_view, std::string_view>>& entries) {
  std::string out;
  std::string central;
  for (const auto& [name, body] : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32(body);
    const auto length = static_cast<std::uint32_t>(body.size());
    put32(out, 0x04034B50);
    put16(out, 20);
    put16(out, 0);
    put16(out, 0);
    put32(out, 0);
    put32(out, crc);
    put32(out, length);
    put32(out, length);
    put16(out, static_cast<std::uint32_t>(name.size()));
    put16(out, 0);
    out += name;
    out += body;
    put32(central, 0x02014B50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, crc);
    put32(central, length);
    put32(central, length);
    put16(central, static_cast<std::uint32_t>(name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += name;
  }
  const auto central_at = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_at);
  put16(out, 0);
  return out;
}

std::string document_of(std::uint8_t mode, std::string_view body) {
  switch (mode % 4) {
    case 1:
      return make_zip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", body}});
    case 2: {
      const std::size_t cut = std::min(body.find('\0'), body.size());
      return make_zip({{"xl/sharedStrings.xml", body.substr(0, cut)},
                       {"xl/worksheets/sheet1.xml", body.substr(std::min(cut + 1, body.size()))}});
    }
    case 3:
      return make_zip({{"content.xml", body}});
    default:
      return std::string(body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::string document =
      document_of(bytes[0], std::string_view(reinterpret_cast<const char*>(bytes + 1), size - 1));
  if (document.starts_with("%PDF")) return 0;
  return tessary::test::fuzz_run([&] {
    const tessary::pdf::ExtractResult text = tessary::pdf::extract_text(document);
    if (!text) {
      if (text.error().empty()) tessary::test::fuzz_fail("an error without a sentence", document);
      return;
    }
    if (!tessary::text::utf8_validate(*text))
      tessary::test::fuzz_fail("the text is not UTF-8", document);
    if (text->size() > tessary::pdf::kMaxText)
      tessary::test::fuzz_fail("the text is past the limit", document);
  });
}
