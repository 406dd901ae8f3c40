/*
 * Draws random bytes from the system generator and shapes them into tokens and version-4 UUIDs,
 * passing generator failures up to the caller.
 */
#include "crypto/random.hpp"

#include "base/system_random.hpp"

namespace tessary::crypto {

std::expected<void, CryptoFailure> random_bytes(MutableBytes out) {
  if (!system_random_fill(out)) {
    return std::unexpected(CryptoFailure{"the system random generator failed"});
  }
  return {};
}

std::string random_hex_token_16() { return system_random_hex_16().value_or(std::string()); }

std::expected<Bytes<16>, CryptoFailure> random_uuid_v4_bytes() {
  Bytes<16> bytes{};
  if (auto drawn = random_bytes(bytes); !drawn) return std::unexpected(drawn.error());
  // The low four random bits stay: 0xAB becomes 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // The low six bits stay random: 0xFF becomes 0xBF.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return bytes;
}

std::expected<std::string, CryptoFailure> random_uuid_v4() {
  const auto bytes = random_uuid_v4_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  const std::string hex = hex_encode(*bytes);
  // Bytes 6 and 8 begin at digits 12 and 16, so they open the third and fourth groups.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace tessary::crypto
