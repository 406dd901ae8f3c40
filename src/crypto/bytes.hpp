#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::crypto {

using ByteView = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;
template <std::size_t N>
using Bytes = std::array<std::uint8_t, N>;

// Why a primitive refused; the text is for logs and tests, never shown to people.
struct CryptoFailure {
  std::string_view what;
};

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// True when both have the same length and bytes. The time depends only on the lengths: eight
// bytes are compared at a time without an early exit, the tail packed into one word.
bool constant_time_eq(ByteView a, ByteView b);

// The same comparison under its older name.
inline bool ct_equal(ByteView a, ByteView b) { return constant_time_eq(a, b); }

// Lowercase hex; the reader takes either case and refuses odd lengths and foreign bytes.
std::string hex_encode(ByteView bytes);
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace tessary::crypto
