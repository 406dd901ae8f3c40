#pragma once

#include "crypto/bytes.hpp"

// Ed25519 (RFC 8032): public keys through OpenSSL, strict verification through libsodium.
namespace tessary::crypto {

// The public key of a 32-byte private key (seed).
Bytes<32> ed25519_public_from_seed(ByteView seed);

// True when the 32 bytes are the encoding of a point of the curve: y below p, and x recoverable
// (x² = (y² − 1)/(d·y² + 1) has a root, and x = 0 comes with a clear sign bit). Small-order
// points decode; verification refuses them.
bool ed25519_point_decodes(ByteView public_key);

// Strict, cofactorless verification of a 64-byte signature over `message`: s below the group
// order, R and A not of small order, A canonical, and [s]B − [k]A encoding to R.
bool ed25519_verify_strict(ByteView public_key, ByteView message, ByteView signature);

}  // namespace tessary::crypto
