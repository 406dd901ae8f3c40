#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tessary {

// Fills `out` from the system's cryptographic generator (getrandom), going on after short and
// interrupted reads; false only when the generator fails.
[[nodiscard]] bool system_random_fill(std::span<std::uint8_t> out);

// 16 bytes from that generator as 32 lowercase hex digits, first byte first; none when the
// generator fails. What a failure means is the caller's to say.
std::optional<std::string> system_random_hex_16();

}  // namespace tessary
