/*
 * Decodes Windows-1254 bytes, the Turkish code page, into UTF-8. A table covers 0x80 to 0x9F and a
 * switch the six letters that differ from Latin-1; any other byte is its own code point.
 */
#include "pdf/cp1254.hpp"

#include <array>

#include "base/text/utf8.hpp"

namespace tessary::pdf {

namespace {

// 0x80-0x9F; the undefined positions hold their own value.
constexpr std::array<char16_t, 32> kHigh80 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x008E, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x009E, 0x0178,
};

}  // namespace

char32_t cp1254_char(unsigned char byte) {
  if (byte >= 0x80 && byte <= 0x9F) return kHigh80[byte - 0x80];
  switch (byte) {
    case 0xD0:
      return 0x011E;
    case 0xDD:
      return 0x0130;
    case 0xDE:
      return 0x015E;
    case 0xF0:
      return 0x011F;
    case 0xFD:
      return 0x0131;
    case 0xFE:
      return 0x015F;
    default:
      return byte;  // ASCII and the rest of the Latin-1 range
  }
}

std::string cp1254_decode(std::string_view bytes) {
  std::string out;
  // Half as much again is only a first guess: a byte from 0x80 up takes two or three bytes in
  // UTF-8, as 0x80 does for U+20AC.
  out.reserve(bytes.size() + bytes.size() / 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      text::utf8_append(out, cp1254_char(b));
    }
  }
  return out;
}

std::string utf8_or_cp1254(std::string_view bytes) {
  // UTF-8 is tried first because the fallback accepts any bytes and would garble valid multi-byte
  // text.
  if (text::utf8_validate(bytes)) return std::string(bytes);
  return cp1254_decode(bytes);
}

}  // namespace tessary::pdf
