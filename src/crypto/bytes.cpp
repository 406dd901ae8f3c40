/*
 * Compares byte strings without stopping at the first difference, and converts bytes to and from
 * hex text.
 */
#include "crypto/bytes.hpp"

#include <cstring>

#include "base/text/ascii.hpp"

namespace tessary::crypto {

bool constant_time_eq(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  std::uint64_t diff = 0;
  std::size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= x ^ y;
  }
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  // At most seven bytes remain, so the shift stays below 64. For 11 bytes, the loop above takes
  // eight and this one packs three at shifts 0, 8 and 16; with no tail both words stay zero and
  // add nothing to diff.
  for (std::size_t shift = 0; i < a.size(); ++i, shift += 8) {
    x |= std::uint64_t{a[i]} << shift;
    y |= std::uint64_t{b[i]} << shift;
  }
  diff |= x ^ y;
  // Keep the compiler from turning the accumulation into an early exit.
  volatile std::uint64_t sink = diff;
  return sink == 0;
}

std::string hex_encode(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = text::hex_digit_value(text[2 * i]);
    const int lo = text::hex_digit_value(text[2 * i + 1]);
    // A negative value marks a character that is no hex digit, and one is enough to refuse the
    // whole text. For "a7", 10 and 7 combine to 0xa7.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace tessary::crypto
