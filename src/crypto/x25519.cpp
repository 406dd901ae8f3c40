/*
 * Derives X25519 public keys and shared secrets from raw 32-byte keys through OpenSSL. Both entry
 * points first load the private key through one helper, but they treat a bad one differently:
 * public key derivation panics, while the key agreement returns a failure.
 */
#include "crypto/x25519.hpp"

#include <memory>

#include <openssl/evp.h>

#include "base/panic.hpp"
#include "base/zeroize.hpp"

namespace tessary::crypto {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Returns null for a wrong length as well as when OpenSSL refuses the key, so callers need one
// check.
Key private_key_of(ByteView bytes) {
  if (bytes.size() != 32) return nullptr;
  return Key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes.data(), bytes.size()));
}

}  // namespace

Bytes<32> x25519_public(ByteView private_key) {
  Key key = private_key_of(private_key);
  Bytes<32> out{};
  std::size_t length = out.size();
  // A wrong-length private key also ends here, so callers must check the length of untrusted input
  // beforehand.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != 32) {
    panic("X25519 public key derivation failed");
  }
  return out;
}

std::expected<Bytes<32>, CryptoFailure> x25519(ByteView private_key, ByteView peer_public) {
  Key key = private_key_of(private_key);
  if (!key || peer_public.size() != 32) return std::unexpected(CryptoFailure{"X25519: bad key"});
  Key peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32));
  if (!peer) return std::unexpected(CryptoFailure{"X25519: bad peer key"});
  Ctx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  Bytes<32> out{};
  std::size_t length = out.size();
  // OpenSSL itself refuses an all-zero result in derive; the check below keeps that contract
  // whatever the library version does.
  const bool derived = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                       EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
                       EVP_PKEY_derive(ctx.get(), out.data(), &length) == 1 && length == 32;
  // ORing all the bytes leaves zero only if each one is zero, without stopping at the first
  // nonzero byte.
  std::uint8_t any = 0;
  for (std::uint8_t b : out) any |= b;
  if (!derived || any == 0) {
    // A failed derivation may have left partial output, so the buffer is wiped before returning.
    secure_zero(out.data(), out.size());
    return std::unexpected(CryptoFailure{"X25519: no shared secret"});
  }
  return out;
}

}  // namespace tessary::crypto
