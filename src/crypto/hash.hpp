#pragma once

#include <expected>

#include "crypto/bytes.hpp"

// SHA-2, HMAC and HKDF through OpenSSL's EVP.
namespace tessary::crypto {

Bytes<32> sha256(ByteView data);
Bytes<64> sha512(ByteView data);
Bytes<32> hmac_sha256(ByteView key, ByteView data);

// HKDF-SHA256 (RFC 5869) filling `out` (at most 255 * 32 bytes).
std::expected<void, CryptoFailure> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info,
                                               MutableBytes out);

}  // namespace tessary::crypto
