#include "crypto/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace tessary::crypto {

std::expected<void, CryptoFailure> random_bytes(MutableBytes out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CryptoFailure{"the system random generator failed"});
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::string random_hex_token_16() {
  Bytes<16> bytes{};
  if (!random_bytes(bytes)) return {};
  return hex_encode(bytes);
}

std::expected<Bytes<16>, CryptoFailure> random_uuid_v4_bytes() {
  Bytes<16> bytes{};
  if (auto drawn = random_bytes(bytes); !drawn) return std::unexpected(drawn.error());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return bytes;
}

std::expected<std::string, CryptoFailure> random_uuid_v4() {
  const auto bytes = random_uuid_v4_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  const std::string hex = hex_encode(*bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace tessary::crypto
