/*
 * Seals bytes under a session key into a blob that carries its own nonce, and opens such blobs
 * again. Both sides split at kAesGcmNonceSize, so a change of layout must be made in both.
 */
#include "token_store/sealed_blob.hpp"

#include "crypto/aead.hpp"
#include "crypto/random.hpp"

namespace tessary::token_store {

std::expected<std::vector<std::uint8_t>, TokenStoreError> session_seal(crypto::ByteView plaintext,
                                                                       const SessionKey& key) {
  // Drawn anew for each call, since a nonce used twice under one key breaks AES-GCM.
  crypto::Bytes<crypto::kAesGcmNonceSize> nonce{};
  if (!crypto::random_bytes(nonce)) {
    return std::unexpected(TokenStoreError::other("unexpected situation"));
  }
  auto sealed = crypto::aes256gcm_seal(key, nonce, {}, plaintext);
  if (!sealed) return std::unexpected(TokenStoreError::other("aead::Error"));
  std::vector<std::uint8_t> blob;
  blob.reserve(nonce.size() + sealed->size());
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return blob;
}

std::optional<SecretBytes> sealed_blob_open(crypto::ByteView blob, const SessionKey& key) {
  // The first and subspan calls below need at least 12 bytes; shorter input would be undefined
  // behaviour.
  if (blob.size() <= crypto::kAesGcmNonceSize) return std::nullopt;
  auto opened = crypto::aes256gcm_open(key, blob.first(crypto::kAesGcmNonceSize), {},
                                       blob.subspan(crypto::kAesGcmNonceSize));
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

}  // namespace tessary::token_store
