#pragma once

#include <expected>
#include <vector>

#include "base/zeroize.hpp"
#include "crypto/bytes.hpp"

// AES-256-GCM with a 12-byte nonce and the 16-byte tag appended to the ciphertext.
namespace tessary::crypto {

inline constexpr std::size_t kAesGcmKeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

// Ciphertext followed by the tag.
std::expected<std::vector<std::uint8_t>, CryptoFailure> aes256gcm_seal(ByteView key, ByteView nonce,
                                                                       ByteView aad,
                                                                       ByteView plaintext);
// `sealed` is the ciphertext followed by the tag; a tag that does not verify refuses and no
// plaintext leaves the function.
std::expected<SecretBytes, CryptoFailure> aes256gcm_open(ByteView key, ByteView nonce, ByteView aad,
                                                         ByteView sealed);

}  // namespace tessary::crypto
