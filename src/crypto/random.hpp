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

// The 16 bytes of a random version-4 UUID (version and variant bits set); fails only when the
// generator does.
std::expected<Bytes<16>, CryptoFailure> random_uuid_v4_bytes();

// The same UUID hyphenated and lowercase ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", y one of 8, 9,
// a, b).
std::expected<std::string, CryptoFailure> random_uuid_v4();

}  // namespace tessary::crypto
