/*
 * Reads kernel random bytes in a loop until the span is full, and builds hex text on top of that.
 */
#include "base/system_random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <string_view>

namespace tessary {

bool system_random_fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the call before it gave any bytes; ask again.
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> system_random_hex_16() {
  std::array<std::uint8_t, 16> bytes{};
  if (!system_random_fill(bytes)) return std::nullopt;
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (const std::uint8_t byte : bytes) {
    // High half first: 0xA7 becomes "a7".
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0xF]);
  }
  return text;
}

}  // namespace tessary
