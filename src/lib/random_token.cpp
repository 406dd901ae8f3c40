/*
 * Writes 16 random bytes as hex; when the random source fails, the result is empty.
 */
#include "lib/random_token.hpp"

#include <cstdint>

#include "crypto/bytes.hpp"
#include "crypto/random.hpp"

namespace tessary::lib {

std::string random_hex_token_16() {
  crypto::Bytes<16> bytes{};
  if (!crypto::random_bytes(bytes)) return {};
  return crypto::hex_encode(bytes);
}

}  // namespace tessary::lib
