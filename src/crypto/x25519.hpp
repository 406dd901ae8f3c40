#pragma once

#include <expected>

#include "crypto/bytes.hpp"

// X25519 (RFC 7748) through OpenSSL.
namespace tessary::crypto {

// The public key of a 32-byte private key (the private key is clamped as RFC 7748 says).
Bytes<32> x25519_public(ByteView private_key);
// The shared secret; an all-zero result (a peer key of small order) is a failure.
std::expected<Bytes<32>, CryptoFailure> x25519(ByteView private_key, ByteView peer_public);

}  // namespace tessary::crypto
