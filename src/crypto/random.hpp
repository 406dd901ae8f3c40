#pragma once

#include <expected>

#include "crypto/bytes.hpp"

namespace tessary::crypto {

// Fills `out` from the system's cryptographic generator (getrandom); fails only when the
// generator does.
std::expected<void, CryptoFailure> random_bytes(MutableBytes out);

}  // namespace tessary::crypto
