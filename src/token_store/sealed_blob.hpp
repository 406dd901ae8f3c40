#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "base/zeroize.hpp"
#include "crypto/bytes.hpp"
#include "token_store/session_key.hpp"
#include "token_store/token_store_error.hpp"

// A sealed blob: a fresh 12-byte nonce, then the AES-256-GCM ciphertext of the plaintext and the
// 16-byte tag, no associated data; always the plaintext's length plus 28 bytes. Kind and version
// live inside the plaintext.
namespace tessary::token_store {

inline constexpr std::size_t kSealedBlobOverhead = 28;

// Fails with other: "unexpected situation" when the random generator fails, "aead::Error" when
// encryption does.
std::expected<std::vector<std::uint8_t>, TokenStoreError> session_seal(crypto::ByteView plaintext,
                                                                       const SessionKey& key);

// The plaintext, or none when the blob does not open (too short, another key, damaged); no
// reason is given.
std::optional<SecretBytes> sealed_blob_open(crypto::ByteView blob, const SessionKey& key);

}  // namespace tessary::token_store
