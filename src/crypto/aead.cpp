/*
 * Encrypts or decrypts a whole message per call through OpenSSL's EVP interface. Both directions
 * check sizes, then take a fresh context through init, associated data, data and final step.
 * Sealing reads the tag out after the final step; opening must supply it before, because that step
 * does the check.
 */
#include "crypto/aead.hpp"

#include <climits>
#include <memory>

#include <openssl/evp.h>

namespace tessary::crypto {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP takes lengths as int, so these limits keep the later casts lossless, with room for the tag.
// The nonce must be 12 bytes, the length EVP assumes for GCM unless told otherwise.
bool sizes_ok(ByteView key, ByteView nonce, ByteView aad, std::size_t data) {
  return key.size() == kAesGcmKeySize && nonce.size() == kAesGcmNonceSize &&
         aad.size() <= INT_MAX && data <= INT_MAX - 32;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, CryptoFailure> aes256gcm_seal(ByteView key, ByteView nonce,
                                                                       ByteView aad,
                                                                       ByteView plaintext) {
  if (!sizes_ok(key, nonce, aad, plaintext.size())) {
    return std::unexpected(CryptoFailure{"AES-GCM: bad sizes"});
  }
  Ctx ctx(EVP_CIPHER_CTX_new());
  std::vector<std::uint8_t> out(plaintext.size() + kAesGcmTagSize);
  int n = 0;
  int total = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                                      nonce.data()) == 1;
  // A null output pointer marks the input as associated data, which GCM must take in before any
  // plaintext.
  if (ok && !aad.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
  }
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(),
                           static_cast<int>(plaintext.size())) == 1;
    total = n;
  }
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &n) == 1;
  total += n;
  // The tag exists only after the final step. For 5 plaintext bytes, out holds 21 and the tag
  // starts at offset 5.
  ok = ok && static_cast<std::size_t>(total) == plaintext.size() &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize,
                           out.data() + plaintext.size()) == 1;
  if (!ok) return std::unexpected(CryptoFailure{"AES-GCM encryption failed"});
  return out;
}

std::expected<SecretBytes, CryptoFailure> aes256gcm_open(ByteView key, ByteView nonce, ByteView aad,
                                                         ByteView sealed) {
  // The minimum length protects the subtraction below: 16 bytes mean an empty plaintext, while 15
  // would wrap around.
  if (sealed.size() < kAesGcmTagSize || !sizes_ok(key, nonce, aad, sealed.size())) {
    return std::unexpected(CryptoFailure{"AES-GCM: bad sizes"});
  }
  const std::size_t length = sealed.size() - kAesGcmTagSize;
  Ctx ctx(EVP_CIPHER_CTX_new());
  SecretBytes out(length);
  int n = 0;
  int total = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                                      nonce.data()) == 1;
  if (ok && !aad.empty()) {
    ok = EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
  }
  if (ok && length != 0) {
    ok = EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data(), static_cast<int>(length)) == 1;
    total = n;
  }
  // OpenSSL takes the expected tag through a non-const pointer but only reads it.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize,
                                 const_cast<std::uint8_t*>(sealed.data() + length)) == 1;
  // Here the tags are compared. Until this succeeds, out holds unauthenticated plaintext, so a
  // failure clears it.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &n) == 1;
  if (!ok) {
    out.clear();
    return std::unexpected(CryptoFailure{"AES-GCM: the tag does not verify"});
  }
  return out;
}

}  // namespace tessary::crypto
