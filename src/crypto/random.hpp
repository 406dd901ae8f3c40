#pragma once

#include <expected>
#include <string>

#include "crypto/bytes.hpp"

namespace tessary::crypto {

// Fills `out` from the system's cryptographic generator (getrandom); fails only when the
// generator does.
std::expected<void, CryptoFailure> random_bytes(MutableBytes out);

// 16 bytes from the system's random generator as 32 lowercase hex characters, first byte
// first; the empty string when the generator fails.
std::string random_hex_token_16();

}  // namespace tessary::crypto
