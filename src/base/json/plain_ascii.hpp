#pragma once

// The bytes of a JSON string that need no escape handling, validation or refusal, found eight at
// a time: what the reader takes as it is and the writer copies as it is.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessary::json::detail {

// Printable ASCII other than the quote and the backslash.
inline constexpr auto kPlainAscii = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

// Index of the first byte of `data` at or after `at` that is not plain ASCII (a quote, a
// backslash, a control byte or a byte >= 0x80), or `size`. Eight bytes at a time where they are
// there; inline, as keys and short strings are most of what a document holds.
[[gnu::always_inline]] inline std::size_t plain_ascii_end(const char* data, std::size_t at,
                                                          std::size_t size) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    while (at + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + at, 8);
      const std::uint64_t quote = word ^ (kOnes * '"');
      const std::uint64_t slash = word ^ (kOnes * '\\');
      // Per byte: zero after the xor, below 0x20, or the high bit set. Only the lowest flag is
      // exact (a borrow runs upwards from a flagged byte), which is all the scan needs.
      const std::uint64_t stops = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) |
                                  ((word - kOnes * 0x20) & ~word) | word;
      if (const std::uint64_t hit = stops & kHighs; hit != 0) {
        return at + static_cast<std::size_t>(std::countr_zero(hit) / 8);
      }
      at += 8;
    }
  }
  while (at < size && kPlainAscii[static_cast<unsigned char>(data[at])]) ++at;
  return at;
}

}  // namespace tessary::json::detail
